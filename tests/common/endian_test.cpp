/*
 * Checks that the big-endian store, load and append helpers and the little-endian loader agree,
 * putting the most significant byte first for 16-, 32- and 64-bit values.
 */
#include "common/endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace morvantile {
namespace {

TEST(EndianTest, StoreLoadAndAppendAgree) {
  std::array<uint8_t, 8> b{};
  storeBE(b.data(), uint16_t{0x0102});
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1], 0x02);
  EXPECT_EQ(loadBE<uint16_t>(b.data()), 0x0102);

  storeBE(b.data(), uint32_t{0xA1B2C3D4});
  EXPECT_EQ((std::array<uint8_t, 4>{b[0], b[1], b[2], b[3]}),
            (std::array<uint8_t, 4>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(loadBE<uint32_t>(b.data()), 0xA1B2C3D4u);

  storeBE(b.data(), uint64_t{0x0102030405060708});
  EXPECT_EQ(b, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(loadBE<uint64_t>(b.data()), 0x0102030405060708u);
  // Eight 0xff bytes read back as UINT64_MAX, so each byte lands at full width.
  EXPECT_EQ(loadBE<uint64_t>(
                std::array<uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}.data()),
            UINT64_MAX);

  // Little-endian loads read the bytes in reverse, so reversed arrays give the same values.
  EXPECT_EQ(loadLE<uint32_t>(std::array<uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}.data()), 0xA1B2C3D4u);
  EXPECT_EQ(loadLE<uint16_t>(std::array<uint8_t, 2>{0x02, 0x01}.data()), 0x0102);

  std::vector<uint8_t> out;
  appendBE(out, uint16_t{0xBEEF});
  appendBE(out, uint32_t{7});
  appendBE(out, uint64_t{0x8000000000000001});
  // Appends follow call order: 2 bytes, then 4 for 7, then 8 with the top bit first, 14 in all.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xBE, 0xEF, 0, 0, 0, 7, 0x80, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace morvantile
