// Bounded gzip inflater. Input: 4 bytes of output limit (big-endian), then the gzip body.
// Oracles: never more than `limit` bytes out and no allocation beyond min(limit, DEFLATE's
// expansion of the input); the bounded result agrees with an unbounded inflation (same bytes
// when it fits, "overflowed" when it does not); gzipDecompress accepts exactly the bodies that
// inflate to at most the declared size; compression round-trips.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "common/endian.h"
#include "container/gzip.h"
#include "fuzz_support.h"

using namespace morvantile;

namespace {

constexpr uint64_t kMaxExpansion = 1032;
// libdeflate's decompressor state and the small vectors of the call.
constexpr uint64_t kFixedAllowance = 256 * 1024;

void checkInflate(std::span<const uint8_t> body, uint64_t limit) {
  auto full = container::gzipInflateAtMost(body, std::numeric_limits<uint64_t>::max());
  if (full) FUZZ_CHECK(!full->overflowed);
  FUZZ_CHECK(!full || full->data.size() <= kMaxExpansion * body.size() + kMaxExpansion);

  fuzz::AllocationWatch watch;
  auto bounded = container::gzipInflateAtMost(body, limit);
  const uint64_t largest = watch.largest();
  FUZZ_CHECK(largest <=
             std::min(limit, kMaxExpansion * body.size() + kMaxExpansion) + kFixedAllowance);
  if (bounded) {
    FUZZ_CHECK(bounded->data.size() <= limit);
    if (bounded->overflowed) FUZZ_CHECK(bounded->data.size() == limit);
  }

  if (full) {
    FUZZ_CHECK(bounded.has_value());
    if (full->data.size() <= limit) {
      FUZZ_CHECK(!bounded->overflowed);
      FUZZ_CHECK(bounded->data == full->data);
    } else {
      FUZZ_CHECK(bounded->overflowed);
    }
  } else {
    // A body that cannot be inflated is either refused or cut at the limit before the fault.
    FUZZ_CHECK(!bounded || bounded->overflowed);
  }

  auto decompressed = container::gzipDecompress(body, limit);
  const bool fits = full && full->data.size() <= limit;
  FUZZ_CHECK(decompressed.has_value() == fits);
  if (fits) FUZZ_CHECK(*decompressed == full->data);
}

void checkRoundTrip(std::span<const uint8_t> data, uint64_t limit) {
  auto gz = container::gzipCompress(data);
  FUZZ_CHECK(gz.has_value());
  auto back = container::gzipInflateAtMost(*gz, data.size());
  FUZZ_CHECK(back.has_value() && !back->overflowed);
  FUZZ_CHECK(std::equal(data.begin(), data.end(), back->data.begin(), back->data.end()));

  const size_t within = static_cast<size_t>(limit % (data.size() + 64));
  auto small = container::gzipCompressWithin(data, within);
  FUZZ_CHECK(small.has_value());
  if (*small) {
    FUZZ_CHECK((*small)->size() <= within);
    auto again = container::gzipDecompress(**small, data.size());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(std::equal(data.begin(), data.end(), again->begin(), again->end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t limit = loadBE<uint32_t>(data);
  const std::span<const uint8_t> body(data + 4, size - 4);
  checkInflate(body, limit);
  // A level-9 compressor costs milliseconds to set up under ASan, so compression round trips
  // run for one input in sixteen and the inflater gets the rest of the time.
  if ((data[0] & 0xF0) == 0) checkRoundTrip(body, limit);
  return 0;
}
