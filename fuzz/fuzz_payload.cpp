// Payload container Open. Oracles: an accepted payload returns exactly the declared number of
// bytes and a safe bare name; whatever size a payload declares (up to 2^40), no single
// allocation exceeds what the input itself can inflate to; packing the input and opening the
// result gives the input back.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "container/gzip.h"
#include "container/payload.h"
#include "fuzz_support.h"

using namespace morvantile;

namespace {

// DEFLATE expands one input byte into at most 1032 output bytes; the rest covers the fixed
// allocations of the parsers, the inflater and the signature check.
constexpr size_t kMaxExpansion = 1032;
constexpr size_t kFixedAllowance = size_t{1} << 20;

bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > container::kMaxNameLength) {
    return false;
  }
  return name.find_first_of(std::string_view("\0/\\:*?\"<>|", 10)) == std::string_view::npos;
}

void checkOpen(std::span<const uint8_t> input) {
  const crypt::Fingerprint zero{};
  fuzz::AllocationWatch watch;
  auto opened = container::Open(input, zero);
  FUZZ_CHECK(watch.largest() <= kMaxExpansion * input.size() + kFixedAllowance);
  if (!opened) return;
  FUZZ_CHECK(opened->Data.size() == opened->Size);
  FUZZ_CHECK(safeName(opened->Name));
  if (opened->Compression == container::Compression::Stored) {
    // Stored data is the tail of the body, byte for byte.
    FUZZ_CHECK(opened->Data.size() <= input.size());
  }
}

void checkRoundTrip(std::span<const uint8_t> input) {
  // First byte: name length (at most 32), then the name, then the data.
  if (input.empty()) return;
  const size_t nameLength = std::min<size_t>(input[0] % 33, input.size() - 1);
  const std::string name(reinterpret_cast<const char*>(input.data() + 1), nameLength);
  const auto data = input.subspan(1 + nameLength);
  container::Metadata metadata;
  metadata.Name = name;
  metadata.ModTime = container::Time(std::chrono::seconds(int64_t{1700000000} + input[0]));
  metadata.Compression =
      (input[0] & 0x80) != 0 ? container::Compression::Gzip : container::Compression::Stored;
  auto packed = container::Pack(data, metadata);
  FUZZ_CHECK(packed.has_value());
  const crypt::Fingerprint zero{};
  auto opened = container::Open(*packed, zero);
  FUZZ_CHECK(opened.has_value());
  FUZZ_CHECK(opened->Data.size() == data.size());
  FUZZ_CHECK(std::equal(data.begin(), data.end(), opened->Data.begin()));
  FUZZ_CHECK(opened->Size == data.size());
  FUZZ_CHECK(opened->ModTime == metadata.ModTime);
  // Packing sanitises the name and opening sanitises it again.
  FUZZ_CHECK(opened->Name == container::SanitiseName(container::SanitiseName(name)));
  FUZZ_CHECK(!opened->Signer.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  checkOpen(input);
  checkRoundTrip(input);
  return 0;
}
