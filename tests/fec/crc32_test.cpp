/*
 * Checks the CRC-32 against fixed check values and against a plain bit-by-bit reference. The
 * reference starts from all ones, shifts right once per bit, XORs in the reflected polynomial
 * 0xEDB88320 whenever the low bit was set, and inverts the result. Crc32Update must also continue
 * a prefix's CRC to the same final value.
 */
#include "fec/crc32.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

namespace morvantile::fec {
namespace {

// Views the characters of `s` as bytes without copying, so test strings can be passed where a byte
// span is expected.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, CheckValues) {
  struct Case {
    std::string_view input;
    uint32_t crc;
  } cases[] = {
      {"123456789", 0xCBF43926u},
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  // The empty input must give 0, because the all-ones start value is inverted at the end.
  for (const auto& c : cases) EXPECT_EQ(Crc32(bytes(c.input)), c.crc) << c.input;
}

// The eight-byte folding must agree with the byte-at-a-time loop at every length and split.
TEST(Crc32, UpdateMatchesWholeAtEverySplit) {
  std::vector<uint8_t> data(67);
  std::iota(data.begin(), data.end(), uint8_t{11});
  // Lengths run from 0 to 67, so the whole inputs cover every remainder modulo eight.
  for (size_t len = 0; len <= data.size(); ++len) {
    const auto whole = std::span<const uint8_t>(data).first(len);
    uint32_t bitwise = 0xFFFFFFFFu;
    for (uint8_t b : whole) {
      bitwise ^= b;
      for (int i = 0; i < 8; ++i)
        bitwise = (bitwise & 1) ? (bitwise >> 1) ^ 0xEDB88320u : bitwise >> 1;
    }
    EXPECT_EQ(Crc32(whole), ~bitwise) << len;
    // The split moves in steps of 5 and is never past `len`: for len 12 the splits are 0, 5 and
    // 10.
    for (size_t split = 0; split <= len; split += 5) {
      EXPECT_EQ(Crc32Update(Crc32(whole.first(split)), whole.subspan(split)), ~bitwise);
    }
  }
}

}  // namespace
}  // namespace morvantile::fec
