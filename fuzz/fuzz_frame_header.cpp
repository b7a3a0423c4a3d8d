// Frame header reader. Oracles: a copy that decodes is exactly what writeHeader makes of its
// fields; a header read from three copies is one that decodes; a header written and then
// damaged in one copy reads back unchanged.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/endian.h"
#include "fec/layout.h"
#include "fuzz_support.h"

using namespace morvantile;

namespace {

std::array<uint8_t, fec::kHeaderCopyBytes> encodeCopy(const fec::FrameHeader& h) {
  std::array<uint8_t, fec::kHeaderBytes> frame{};
  fec::writeHeader(frame, h.Block, static_cast<uint16_t>(h.Shard), h.PayloadLength);
  std::array<uint8_t, fec::kHeaderCopyBytes> copy{};
  std::copy_n(frame.begin(), copy.size(), copy.begin());
  return copy;
}

void checkCopy(std::span<const uint8_t> copy) {
  auto decoded = fec::decodeHeaderCopy(copy);
  if (!decoded) return;
  FUZZ_CHECK(copy.size() == static_cast<size_t>(fec::kHeaderCopyBytes));
  FUZZ_CHECK(decoded->Shard <= 0xFFFF);
  const auto again = encodeCopy(*decoded);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), copy.begin()));
}

void checkFrame(std::span<const uint8_t> frame) {
  auto header = fec::parseHeader(frame);
  if (!header) return;
  FUZZ_CHECK(frame.size() >= static_cast<size_t>(fec::kHeaderBytes));
  // Whatever was read is a header that a writer could have made.
  FUZZ_CHECK(fec::decodeHeaderCopy(encodeCopy(*header)) == header);
  // The first intact copy wins.
  for (int64_t i = 0; i < fec::kHeaderCopies; ++i) {
    auto copy = fec::decodeHeaderCopy(frame.subspan(static_cast<size_t>(i * fec::kHeaderCopyBytes),
                                                    static_cast<size_t>(fec::kHeaderCopyBytes)));
    if (copy) {
      FUZZ_CHECK(*copy == *header);
      break;
    }
  }
}

// Input: 10 bytes of fields, one byte naming the damaged copy, then the damage.
void checkDamage(std::span<const uint8_t> input) {
  if (input.size() < 11) return;
  const fec::FrameHeader original{loadBE<uint32_t>(input.data()),
                                  loadBE<uint16_t>(input.data() + 4),
                                  loadBE<uint32_t>(input.data() + 6)};
  std::vector<uint8_t> frame(fec::kHeaderBytes + 8);
  fec::writeHeader(frame, original.Block, static_cast<uint16_t>(original.Shard),
                   original.PayloadLength);
  const size_t damaged = input[10] % fec::kHeaderCopies;
  const auto damage = input.subspan(11);
  const size_t at = damaged * static_cast<size_t>(fec::kHeaderCopyBytes);
  for (size_t k = 0; k < damage.size() && k < static_cast<size_t>(fec::kHeaderCopyBytes); ++k) {
    frame[at + k] ^= damage[k];
  }
  auto read = fec::parseHeader(frame);
  FUZZ_CHECK(read.has_value());
  auto forged = fec::decodeHeaderCopy(
      std::span<const uint8_t>(frame).subspan(at, static_cast<size_t>(fec::kHeaderCopyBytes)));
  if (forged && damaged == 0) {
    // The damage made another valid copy, which comes first: it wins, by design.
    FUZZ_CHECK(*read == *forged);
  } else {
    FUZZ_CHECK(*read == original);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  checkCopy(input);
  checkCopy(input.first(std::min<size_t>(size, fec::kHeaderCopyBytes)));
  checkFrame(input);
  checkDamage(input);
  return 0;
}
