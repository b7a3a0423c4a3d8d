/*
 * Checks the frame layout arithmetic and the three-copy frame header. NewLayout turns a frame
 * size, inter code counts and an intra parity ratio into a Layout, and the worked profiles pin
 * every value derived from it. Validate and the failure tables pin which rule is reported and with
 * what text. The header tests write 39 bytes as three 13-byte copies of eleven field bytes plus a
 * 16-bit check, then damage them to show when parseHeader still reads the header, either from an
 * intact copy or by voting byte by byte.
 */
#include "fec/layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "fec/crc32.h"

namespace morvantile::fec {
namespace {

// One worked profile: the inputs given to NewLayout, then every value the layout must derive from
// them.
struct LayoutCase {
  const char* name;
  int64_t frameBytes;
  int64_t interData, interParity;
  double ratio;
  // Expected:
  int64_t intraData, intraParity, intraShardSize, shardSize, blockPayload, used;
  double overhead;
};

// In the archive row, 30916 − 39 = 30877 bytes split into 77 intra shards of 401 bytes, and 77 ×
// 0.07 = 5.39 gives 5 parity shards. The inter shard is 72 × 401 − 4 = 28868 bytes, a block
// carries 64 × 28868 = 1847552, and the overhead is 70 × 30916 / 1847552 − 1 ≈ 0.1713. In
// social_hd, 203 × 0.25 = 50.75 gives 51 parity shards.
constexpr LayoutCase kProfiles[] = {
    {"archive", 30916, 64, 6, 0.07, 72, 5, 401, 28868, 1847552, 30916, 0.1713},
    {"social", 263, 24, 8, 0.25, 168, 56, 1, 164, 3936, 263, 1.1382},
    {"social_hd", 1054, 24, 8, 0.25, 152, 51, 5, 756, 18144, 1054, 0.8589},
};

// Lets gtest print a failing case by its profile name instead of its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}

class ProfileLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ProfileLayouts, WorkedNumbers) {
  const LayoutCase& c = GetParam();
  auto layout = NewLayout(c.frameBytes, c.interData, c.interParity, c.ratio);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(*layout,
            (Layout{c.frameBytes, c.intraData, c.intraParity, c.interData, c.interParity}));
  EXPECT_EQ(layout->IntraShardSize(), c.intraShardSize);
  EXPECT_EQ(layout->ShardSize(), c.shardSize);
  EXPECT_EQ(layout->BlockPayload(), c.blockPayload);
  EXPECT_EQ(layout->FramesPerBlock(), c.interData + c.interParity);
  EXPECT_EQ(layout->UsedFrameBytes(), c.used);
  EXPECT_NEAR(layout->Overhead(), c.overhead, 5e-5);
  const int64_t perBlock = layout->FramesPerBlock();
  // FrameCount rounds the payload up to whole blocks but never goes below one block, so 0, 1 and
  // even a negative length all take one block of FramesPerBlock frames, and one byte past a block
  // takes two.
  EXPECT_EQ(layout->FrameCount(0), perBlock);
  EXPECT_EQ(layout->FrameCount(1), perBlock);
  EXPECT_EQ(layout->FrameCount(c.blockPayload), perBlock);
  EXPECT_EQ(layout->FrameCount(c.blockPayload + 1), 2 * perBlock);
  EXPECT_EQ(layout->FrameCount(5 * c.blockPayload), 5 * perBlock);
  EXPECT_EQ(layout->FrameCount(-1), perBlock);
  // The largest length does not overflow the rounding up.
  const int64_t most = std::numeric_limits<int64_t>::max();
  // INT64_MAX is odd, so it is not a multiple of any of these even block payloads, and its
  // rounded-up count is the quotient plus one; a count formed as (n + payload − 1) / payload would
  // overflow here.
  EXPECT_EQ(layout->FrameCount(most), perBlock * (most / c.blockPayload + 1));
  // The frame offsets: header 0–38, CRC 39–42, inter shard from 43, intra parity after the
  // data shards, no padding.
  EXPECT_EQ(kHeaderBytes + kChecksumBytes + c.shardSize,
            kHeaderBytes + c.intraData * c.intraShardSize);
  EXPECT_EQ(kHeaderBytes + (c.intraData + c.intraParity) * c.intraShardSize, c.frameBytes);
}

// Names each instance after its profile, so a failure reads as
// Profiles/ProfileLayouts.WorkedNumbers/social and so on.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileLayouts, ::testing::ValuesIn(kProfiles),
                         [](const ::testing::TestParamInfo<LayoutCase>& param) {
                           return std::string(param.param.name);
                         });

// Each n is what a frame leaves after the 39-byte header, for example 263 − 39 = 224 for social.
// The result is the number of equal shards, not their size, which is n divided by it.
TEST(Layout, BestShardCount) {
  struct Case {
    int64_t n, total;
  } cases[] = {
      {30877, 77},                      // s = 401 covers all of it
      {224, 224},                       // s = 1
      {1015, 203},                      // s = 5; s = 7, 29, 35 cover as much with fewer shards
      {2, 2},      {3, 3}, {512, 256},  // s = 2 × 256 beats s = 1 capped at 256
      {513, 171},                       // 3 × 171 = 513 covers more than 2 × 256
  };
  for (const auto& c : cases) EXPECT_EQ(bestShardCount(c.n), c.total) << c.n;
}

// Every case goes through NewLayout with the social inter code (24, 8), so only the frame size and
// the ratio vary. With 41 bytes, two 1-byte shards remain: ratio 0.75 turns both into parity,
// while 0.5 leaves one data byte, too few for the 4-byte checksum. A ratio of 0.9996 passes the
// range check, but 224 × 0.9996 ≈ 223.9 makes every shard parity, and the ratio prints rounded to
// 1.000.
TEST(Layout, NewLayoutFailures) {
  struct Case {
    int64_t frameBytes;
    double ratio;
    const char* message;
  } cases[] = {
      {40, 0.25, "fec: invalid layout: 40 frame bytes leave nothing after the 39 byte header"},
      {39, 0.25, "fec: invalid layout: 39 frame bytes leave nothing after the 39 byte header"},
      {41, 0.75, "fec: invalid layout: intra parity ratio 0.750 leaves no data shards"},
      {41, 0.5, "fec: invalid layout: no payload left after the intra checksum"},
      {263, 0, "fec: invalid layout: intra parity ratio 0.000 is outside (0, 1)"},
      {263, 1, "fec: invalid layout: intra parity ratio 1.000 is outside (0, 1)"},
      {263, -0.5, "fec: invalid layout: intra parity ratio -0.500 is outside (0, 1)"},
      {263, 0.9996, "fec: invalid layout: intra parity ratio 1.000 leaves no data shards"},
      // A ratio that is not a number is refused too, and the odd values print as "%.3f" does.
      {263, std::nan(""), "fec: invalid layout: intra parity ratio NaN is outside (0, 1)"},
      {263, std::numeric_limits<double>::infinity(),
       "fec: invalid layout: intra parity ratio +Inf is outside (0, 1)"},
      {263, -std::numeric_limits<double>::infinity(),
       "fec: invalid layout: intra parity ratio -Inf is outside (0, 1)"},
  };
  for (const auto& c : cases) {
    auto layout = NewLayout(c.frameBytes, 24, 8, c.ratio);
    ASSERT_FALSE(layout) << c.frameBytes << " " << c.ratio;
    EXPECT_EQ(layout.error().text(), c.message);
    // Each failure must also carry the ErrInvalidLayout kind, not only the matching text.
    EXPECT_TRUE(Is(layout.error(), ErrInvalidLayout));
  }
}

// 224 × 0.001 is far below one shard, yet one parity shard is kept, leaving 223 data shards.
TEST(Layout, TinyRatioStillGivesOneParityShard) {
  auto layout = NewLayout(263, 24, 8, 0.001);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->IntraParity, 1);
  EXPECT_EQ(layout->IntraData, 223);
}

// Validate reports the first rule that fails, and each case passes the rules checked before the
// one it breaks. The fields are frame bytes, intra data, intra parity, inter data and inter
// parity. 100 − 39 = 61 bytes cannot hold 77 shards, and {41, 1, 1} leaves one data byte, short of
// the checksum.
TEST(Layout, ValidateOrder) {
  struct Case {
    Layout layout;
    const char* message;
  } cases[] = {
      {{263, 0, 56, 24, 8}, "fec: invalid layout: intra shards must be positive"},
      {{263, 168, 0, 24, 8}, "fec: invalid layout: intra shards must be positive"},
      {{263, 168, 56, 0, 8}, "fec: invalid layout: inter shards must be positive"},
      {{263, 168, 56, 24, -1}, "fec: invalid layout: inter shards must be positive"},
      {{30916, 200, 57, 64, 6},
       "fec: invalid layout: 257 intra shards exceeds the 256 symbol limit of GF(256)"},
      {{30916, 72, 5, 250, 7},
       "fec: invalid layout: 257 inter shards exceeds the 256 symbol limit of GF(256)"},
      {{100, 72, 5, 24, 8},
       "fec: invalid layout: 100 frame bytes leave no room for 77 intra shards after the 39 byte "
       "header"},
      {{41, 1, 1, 24, 8}, "fec: invalid layout: no payload left after the intra checksum"},
  };
  for (const auto& c : cases) {
    auto status = c.layout.Validate();
    ASSERT_FALSE(status) << c.message;
    EXPECT_EQ(status.error().text(), c.message);
  }
  // The social layout passes every rule.
  EXPECT_TRUE((Layout{263, 168, 56, 24, 8}.Validate()));
}

// A zero-initialised Layout yields zeros rather than dividing by its zero counts, unlike a valid
// layout, whose FrameCount is never below one block.
TEST(Layout, DegenerateQuantities) {
  const Layout none{};
  EXPECT_EQ(none.IntraShardSize(), 0);
  EXPECT_EQ(none.Overhead(), 0);
  EXPECT_EQ(none.FrameCount(10), 0);
}

TEST(FrameHeader, WriteLayout) {
  // The buffer starts filled with 0xEE so that any byte written past the header would show.
  std::vector<uint8_t> frame(50, 0xEE);
  writeHeader(frame, 0x01020304u, 0x0506u, 0x0708090Au);
  // Version 1 followed by the three values big-endian in 4, 2 and 4 bytes. The check is the low 16
  // bits of Crc32 over these 11 bytes, stored high byte first, and the 13-byte copy repeats at
  // offsets 0, 13 and 26.
  const std::array<uint8_t, 11> fields = {1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const uint16_t check = static_cast<uint16_t>(Crc32(fields) & 0xFFFF);
  for (size_t copy = 0; copy < 3; ++copy) {
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(frame[copy * 13 + i], fields[i]);
    EXPECT_EQ(frame[copy * 13 + 11], check >> 8);
    EXPECT_EQ(frame[copy * 13 + 12], check & 0xFF);
  }
  EXPECT_EQ(frame[39], 0xEE);  // nothing written past the header
  EXPECT_EQ(headerChecksum(fields), check);

  // A short buffer takes what fits.
  std::vector<uint8_t> shortFrame(20, 0);
  // With 20 bytes, the first copy fits whole and the second is cut after 7 bytes, which still
  // match the start of a copy.
  writeHeader(shortFrame, 0x01020304u, 0x0506u, 0x0708090Au);
  EXPECT_TRUE(std::equal(shortFrame.begin(), shortFrame.begin() + 13, frame.begin()));
  EXPECT_TRUE(std::equal(shortFrame.begin() + 13, shortFrame.end(), frame.begin()));
}

TEST(FrameHeader, RoundTripAndCopyRules) {
  std::vector<uint8_t> frame(39);
  // Values at and near the top of the 32-bit fields must survive the round trip.
  writeHeader(frame, 4000000000u, 255, 4294967295u);
  const FrameHeader want{4000000000u, 255, 4294967295u};
  EXPECT_EQ(parseHeader(frame), want);
  // decodeHeaderCopy takes exactly one 13-byte copy; a span one byte shorter or longer is refused.
  EXPECT_EQ(decodeHeaderCopy(std::span(frame).first(13)), want);
  EXPECT_FALSE(decodeHeaderCopy(std::span(frame).first(12)));
  EXPECT_FALSE(decodeHeaderCopy(std::span(frame).first(14)));
  // A wrong version with a matching check still fails.
  std::vector<uint8_t> copy(frame.begin(), frame.begin() + 13);
  // The version byte is changed to 2 and the check recomputed, so only the version test can reject
  // this copy.
  copy[0] = 2;
  const uint16_t check = headerChecksum(std::span(copy).first(11));
  copy[11] = static_cast<uint8_t>(check >> 8);
  copy[12] = static_cast<uint8_t>(check);
  EXPECT_FALSE(decodeHeaderCopy(copy));
  // 38 bytes never have a header.
  EXPECT_FALSE(parseHeader(std::span(frame).first(38)));
}

// Each listed offset is XORed with 0x5A; offsets 0–12, 13–25 and 26–38 are copies one, two and
// three. The header survives when one copy is intact, or when no position is damaged in more than
// one copy, so that the per-position vote restores every byte. It is lost when two or three copies
// carry the same wrong byte, since the vote then keeps that byte.
TEST(FrameHeader, DamageTable) {
  struct Case {
    const char* what;
    std::vector<size_t> flipped;  // frame offsets whose byte is flipped
    bool ok;
  } cases[] = {
      {"intact", {}, true},
      {"first copy damaged", {3}, true},
      {"first two copies damaged", {0, 20}, true},
      {"each copy in a different byte (vote)", {3, 13 + 7, 26 + 9}, true},
      {"each copy in the same byte", {5, 13 + 5, 26 + 5}, false},
      {"check bytes damaged in every copy", {11, 13 + 12, 26 + 1}, true},
      {"two copies in the same byte, third elsewhere", {2, 13 + 2, 26 + 8}, false},
  };
  for (const auto& c : cases) {
    // A full social-sized frame, so parseHeader is given a buffer longer than the header.
    std::vector<uint8_t> frame(263);
    writeHeader(frame, 17, 30, 123456);
    for (size_t at : c.flipped) frame[at] ^= 0x5A;
    auto header = parseHeader(frame);
    ASSERT_EQ(header.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*header, (FrameHeader{17, 30, 123456})) << c.what;
    }
  }
}

// When all three copies fail and two carry the same wrong value in one position, the vote
// takes the wrong value and the header is not read; when all three differ, the first copy's
// byte is taken.
TEST(FrameHeader, VoteRules) {
  std::vector<uint8_t> frame(39);
  writeHeader(frame, 1, 2, 3);
  frame[13 + 4] ^= 0x01;
  frame[26 + 4] ^= 0x01;  // copies 2 and 3 agree on a wrong byte
  // With copy 1 also broken, no copy passes its own check and the vote decides.
  frame[0 + 9] ^= 0x10;   // copy 1 broken elsewhere
  EXPECT_FALSE(parseHeader(frame));

  std::vector<uint8_t> other(39);
  writeHeader(other, 1, 2, 3);
  other[13 + 6] ^= 0x01;  // position 6: copies 2 and 3 differ from copy 1 and each other
  other[26 + 6] ^= 0x02;
  other[0 + 1] ^= 0x40;  // copy 1 broken at position 1, copies 2 and 3 outvote it
  // Every copy fails its check alone, yet the vote yields the true bytes at positions 1 and 6, and
  // the header reads back.
  EXPECT_EQ(parseHeader(other), (FrameHeader{1, 2, 3}));
}

}  // namespace
}  // namespace morvantile::fec
