/*
 * Runs the decoder end to end: payloads are encoded, every frame is read back with confidence 0.9
 * on each byte, and frames are then dropped, reordered, duplicated, damaged or replaced.
 * DecodeStats must then return the original payload or the expected error, and the Stats counters
 * are checked as well. The helpers share one view of a frame: a 39-byte header followed by the
 * intra shards, which damageShard addresses by index. The lower-level pieces shardsByConfidence,
 * recoverShard and passesAsRead are exercised directly at the end.
 */
#include "fec/decoder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "fec/encoder.h"

namespace morvantile::fec {
namespace {

// Each data frame holds InterData inter shards per block. For kSocial that is 24 shards of 164
// bytes, so 3936 payload bytes fill one block of 32 frames.
const Layout kArchive{30916, 72, 5, 64, 6};
const Layout kSocial{263, 168, 56, 24, 8};
const Layout kSocialHD{1054, 152, 51, 24, 8};

std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
  return out;
}

// Every byte gets confidence 0.9. Tests that lower some bytes below this make those bytes the
// least confident in the frame.
ReadFrame readBack(const Frame& f, bool speculative = false) {
  return ReadFrame{f.Bytes, std::vector<float>(f.Bytes.size(), 0.9f), speculative};
}

// Any Encode failure is reported here, and the frames come back in the encoder's block-then-shard
// order.
std::vector<ReadFrame> encodeAndRead(std::span<const uint8_t> payload, const Layout& layout) {
  auto frames = Encode(payload, layout);
  EXPECT_TRUE(frames) << frames.error().text();
  std::vector<ReadFrame> out;
  for (const Frame& f : *frames) out.push_back(readBack(f));
  return out;
}

// Damages intra shard j of a read frame and marks its bytes as barely trusted.
void damageShard(ReadFrame& f, const Layout& layout, int64_t j, float confidence) {
  // Intra shards start right after the 39-byte header. With kSocialHD (5-byte shards), shard 7
  // occupies bytes 74 to 78.
  const auto s = static_cast<size_t>(layout.IntraShardSize());
  const size_t at = 39 + static_cast<size_t>(j) * s;
  for (size_t b = 0; b < s; ++b) {
    f.Bytes[at + b] ^= static_cast<uint8_t>(0x5A + b);
    f.Confidence[at + b] = confidence;
  }
}

struct RoundTrip {
  const char* name;
  Layout layout;
  std::vector<size_t> sizes;
};

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.name;
}

class DecodeProfiles : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DecodeProfiles, CleanRoundTrip) {
  const RoundTrip& c = GetParam();
  for (size_t size : c.sizes) {
    const auto payload = randomBytes(size, static_cast<unsigned>(size) + 1);
    auto read = encodeAndRead(payload, c.layout);
    const Decoded d = DecodeStats(read, c.layout);
    ASSERT_TRUE(d.Payload) << d.Payload.error().text();
    EXPECT_EQ(*d.Payload, payload) << c.name << " size " << size;
    EXPECT_EQ(d.Stats, (Stats{static_cast<int64_t>(read.size()), 0, 0, 0, 0}));
    EXPECT_EQ(d.Stats.Lost(), 0);
  }
}

// Up to InterParity frames of every block may go, data or parity; one more fails naming the
// block.
TEST_P(DecodeProfiles, DroppedFrames) {
  const RoundTrip& c = GetParam();
  const Layout& layout = c.layout;
  // Two full blocks plus 17 bytes, so the payload spans three blocks and block 1 is a complete
  // middle block.
  const size_t size = static_cast<size_t>(layout.BlockPayload()) * 2 + 17;
  const auto payload = randomBytes(size, 77);
  const auto read = encodeAndRead(payload, layout);
  const auto perBlock = static_cast<size_t>(layout.FramesPerBlock());
  std::mt19937 rng(11);
  std::vector<ReadFrame> kept;
  std::vector<size_t> firstKeptOfBlock;
  for (size_t block = 0; block < read.size() / perBlock; ++block) {
    std::vector<size_t> order(perBlock);
    std::iota(order.begin(), order.end(), 0);
    // Block 0 still shuffles before it is overwritten, so the random draws seen by blocks 1 and 2
    // do not depend on that override.
    std::shuffle(order.begin(), order.end(), rng);
    if (block == 0) {
      // Block 0 loses its first InterParity data frames: all parity is needed.
      std::iota(order.begin(), order.end(), 0);
    }
    order.erase(order.begin(), order.begin() + static_cast<ptrdiff_t>(layout.InterParity));
    std::sort(order.begin(), order.end());
    // This is the index in `kept` of block 1's first surviving frame, which is used below to drop
    // one more frame from that block only.
    firstKeptOfBlock.push_back(kept.size());
    for (size_t i : order) kept.push_back(read[block * perBlock + i]);
  }
  // Shuffled arrival order does not matter.
  std::vector<ReadFrame> shuffled = kept;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const auto* frames : {&kept, &shuffled}) {
    const Decoded d = DecodeStats(*frames, layout);
    ASSERT_TRUE(d.Payload) << c.name << ": " << d.Payload.error().text();
    EXPECT_EQ(*d.Payload, payload);
    EXPECT_EQ(d.Stats.Accepted, static_cast<int64_t>(frames->size()));
  }

  std::vector<ReadFrame> oneMore = kept;
  // Block 1 now has InterData - 1 frames, one fewer than reconstruction needs. The error names
  // block 1 even though blocks 0 and 2 are complete.
  oneMore.erase(oneMore.begin() + static_cast<ptrdiff_t>(firstKeptOfBlock[1]));
  const Decoded d = DecodeStats(oneMore, layout);
  ASSERT_FALSE(d.Payload);
  EXPECT_TRUE(Is(d.Payload.error(), ErrTooManyFramesLost));
  EXPECT_EQ(
      d.Payload.error().text(),
      fmt::format(
          "fec: too many frames lost to reconstruct: block 1 has {} of the {} frames it needs",
          layout.InterData - 1, layout.InterData));
  // Frames from a block that cannot be rebuilt still count as accepted.
  EXPECT_EQ(d.Stats.Accepted, static_cast<int64_t>(oneMore.size()));
}

// Damage within the IntraParity least confident shards is repaired; the same damage without
// the confidence hint is not.
TEST_P(DecodeProfiles, IntraRepair) {
  const RoundTrip& c = GetParam();
  const Layout& layout = c.layout;
  // Half a block of payload gives a single block, and the damage always hits frame 1, which is a
  // data frame.
  const auto payload = randomBytes(static_cast<size_t>(layout.BlockPayload() / 2), 5);
  const auto read = encodeAndRead(payload, layout);
  // For kSocial `t` is 224 intra shards of one byte each.
  const int64_t t = layout.IntraData + layout.IntraParity;

  struct Damage {
    const char* what;
    std::vector<int64_t> shards;
    double confidence;
    bool repaired;
  };
  std::vector<int64_t> maxData;  // IntraParity data shards spread over the frame
  for (int64_t i = 0; i < layout.IntraParity; ++i)
    maxData.push_back(i * layout.IntraData / layout.IntraParity);
  std::vector<int64_t> mixed = {0, t - 1};
  std::vector<int64_t> tooMany = maxData;
  tooMany.push_back(layout.IntraData - 1);
  // When a frame is not repaired, the payload still decodes through inter parity. The frame then
  // shows up as one unrepaired frame, one fewer accepted frame and a Lost() of 1.
  const Damage cases[] = {
      {"one data shard, least confident", {3}, 0.1, true},
      {"IntraParity data shards, least confident", maxData, 0.1, true},
      {"data and parity, least confident", mixed, 0.2, true},
      {"parity only, unnoticed", {layout.IntraData, t - 1}, 0.9, true},
      {"data shard, not among the least confident", {layout.IntraData - 1}, 0.9, false},
      {"IntraParity + 1 shards", tooMany, 0.1, false},
  };
  for (const auto& dmg : cases) {
    std::vector<ReadFrame> frames = read;
    for (int64_t j : dmg.shards) damageShard(frames[1], layout, j, dmg.confidence);
    const Decoded d = DecodeStats(frames, layout);
    ASSERT_TRUE(d.Payload) << dmg.what << ": " << d.Payload.error().text();
    EXPECT_EQ(*d.Payload, payload) << dmg.what;
    EXPECT_EQ(d.Stats.Unrepaired, dmg.repaired ? 0 : 1) << dmg.what;
    EXPECT_EQ(d.Stats.Accepted, static_cast<int64_t>(frames.size()) - (dmg.repaired ? 0 : 1))
        << dmg.what;
    EXPECT_EQ(d.Stats.Lost(), dmg.repaired ? 0 : 1) << dmg.what;
  }
}

// The sizes sit on block boundaries. 3936 and 3937 are one full kSocial block and one byte past
// it, 12000 takes four blocks, 18144 fills a kSocialHD block, and 1847553 is one byte past a
// kArchive block of 64 × 28868 bytes.
INSTANTIATE_TEST_SUITE_P(Layouts, DecodeProfiles,
                         ::testing::Values(RoundTrip{"social", kSocial, {0, 1, 3936, 3937, 12000}},
                                           RoundTrip{"social_hd", kSocialHD, {0, 1, 18144, 18145}},
                                           RoundTrip{"archive", kArchive, {0, 1, 1847553}}),
                         [](const ::testing::TestParamInfo<RoundTrip>& param) {
                           return std::string(param.param.name);
                         });

TEST(Decode, DuplicatesAndForeignLengths) {
  const auto payload = randomBytes(500, 1);
  const auto read = encodeAndRead(payload, kSocial);
  std::vector<ReadFrame> frames = read;
  // The frame list grows to 35: two duplicates and one foreign frame join the 32 real ones. Only
  // the foreign frame shows up in the counters.
  frames.insert(frames.begin() + 3, read[2]);  // a picture repeated by the video
  frames.push_back(read[0]);
  // A frame of another encoding, with another payload length.
  const auto other = encodeAndRead(randomBytes(501, 2), kSocial);
  // other[7] is shard 7 of a 501-byte encoding. Its length differs from the 500 bytes fixed by the
  // first frame, so it is counted once among the rejected frames.
  frames.insert(frames.begin() + 5, other[7]);
  const Decoded d = DecodeStats(frames, kSocial);
  ASSERT_TRUE(d.Payload) << d.Payload.error().text();
  EXPECT_EQ(*d.Payload, payload);
  EXPECT_EQ(d.Stats, (Stats{32, 0, 0, 1, 0}));
  EXPECT_EQ(d.Stats.Lost(), 1);
}

TEST(Decode, FirstFiledFrameFixesTheLength) {
  // The foreign frame comes first: its length wins and the real frames are rejected.
  const auto read = encodeAndRead(randomBytes(500, 1), kSocial);
  const auto other = encodeAndRead(randomBytes(501, 2), kSocial);
  // The foreign frame fixes the payload length at 501, so all 32 frames of the real 500-byte
  // encoding are rejected. Block 0 is left with only that one frame.
  std::vector<ReadFrame> frames = {other[0]};
  frames.insert(frames.end(), read.begin(), read.end());
  const Decoded d = DecodeStats(frames, kSocial);
  ASSERT_FALSE(d.Payload);
  EXPECT_TRUE(Is(d.Payload.error(), ErrTooManyFramesLost));
  EXPECT_EQ(d.Payload.error().text(),
            "fec: too many frames lost to reconstruct: block 0 has 1 of the 24 frames it needs");
  EXPECT_EQ(d.Stats.Rejected, 32);
}

TEST(Decode, SpeculativeFrames) {
  const auto payload = randomBytes(300, 4);
  const auto read = encodeAndRead(payload, kSocial);
  // Shard 0 of block 0 is left out of the normal frames. Only the three speculative copies added
  // below can supply it.
  std::vector<ReadFrame> frames(read.begin() + 1, read.end());  // shard 0 only comes speculatively

  ReadFrame badHeader = read[0];
  badHeader.Speculative = true;
  for (size_t i = 0; i < 39; ++i) badHeader.Bytes[i] ^= 0xFF;
  ReadFrame unrepairable = read[0];
  unrepairable.Speculative = true;
  // At confidence 1.0 the damaged byte ranks last, so repair does not target it and this copy
  // stays unrepairable.
  damageShard(unrepairable, kSocial, 0, 1.0);
  ReadFrame rescued = read[0];
  rescued.Speculative = true;
  frames.push_back(badHeader);
  frames.push_back(unrepairable);
  frames.push_back(rescued);
  const Decoded d = DecodeStats(frames, kSocial);
  ASSERT_TRUE(d.Payload) << d.Payload.error().text();
  EXPECT_EQ(*d.Payload, payload);
  // Failed speculative frames add to no failure counter. The rescued copy brings Accepted back to
  // 32 and raises the last counter, which Lost() subtracts, giving -1.
  EXPECT_EQ(d.Stats, (Stats{32, 0, 0, 0, 1}));
  EXPECT_EQ(d.Stats.Lost(), -1);
}

TEST(Decode, PrimaryCounters) {
  const auto payload = randomBytes(300, 4);
  const auto read = encodeAndRead(payload, kSocial);
  std::vector<ReadFrame> frames = read;
  ReadFrame headerless = read[1];
  // A zeroed header makes the frame unreadable, so it counts as a bad header.
  for (size_t i = 0; i < 39; ++i) headerless.Bytes[i] = 0;
  ReadFrame truncated = read[2];
  // 200 bytes is shorter than the 263-byte kSocial frame.
  truncated.Bytes.resize(200);
  truncated.Confidence.resize(200);
  // A well-formed frame whose shard index lies past the block.
  auto intra = ReedSolomon::New(168, 56);
  ASSERT_TRUE(intra);
  // Shard 32 equals FramesPerBlock for kSocial, one past the last valid shard index 31. The
  // 164-byte shard and length 300 otherwise match the real frames.
  auto outOfRange = buildFrame(std::vector<uint8_t>(164, 7), 0, 32, 300, *intra, kSocial);
  ASSERT_TRUE(outOfRange);
  frames.push_back(headerless);
  frames.push_back(truncated);
  frames.push_back(ReadFrame{*outOfRange, std::vector<float>(263, 1.0f), false});
  const Decoded d = DecodeStats(frames, kSocial);
  ASSERT_TRUE(d.Payload);
  // Each of the three added frames lands in a different failure counter, so Lost() is 3 while all
  // 32 good frames are still accepted.
  EXPECT_EQ(d.Stats, (Stats{32, 1, 1, 1, 0}));
  EXPECT_EQ(d.Stats.Lost(), 3);
}

TEST(Decode, NoReadableFrames) {
  const auto read = encodeAndRead(randomBytes(10, 4), kSocial);
  std::vector<ReadFrame> broken = read;
  // Breaking the header of every frame must give the same error as an empty input. BadHeader then
  // equals the frame count: 32 for the broken frames and 0 for the empty list.
  for (auto& f : broken) std::fill(f.Bytes.begin(), f.Bytes.begin() + 39, 0xFF);
  const std::vector<ReadFrame> none;
  for (const std::vector<ReadFrame>* frames :
       std::array<const std::vector<ReadFrame>*, 2>{&broken, &none}) {
    const Decoded d = DecodeStats(*frames, kSocial);
    ASSERT_FALSE(d.Payload);
    EXPECT_EQ(d.Payload.error().text(), "fec: no readable frames");
    EXPECT_TRUE(Is(d.Payload.error(), ErrNoReadableFrames));
    EXPECT_EQ(d.Stats.BadHeader, static_cast<int64_t>(frames->size()));
  }
}

TEST(Decode, EmptyPayloadFromAnyInterDataFrames) {
  const auto read = encodeAndRead({}, kSocialHD);
  // The last 24 frames of the single kSocialHD block are shards 8 to 31: 16 data frames and all 8
  // parity frames. Any InterData frames are enough.
  std::vector<ReadFrame> lastOnes(read.end() - 24, read.end());
  const Decoded d = DecodeStats(lastOnes, kSocialHD);
  ASSERT_TRUE(d.Payload) << d.Payload.error().text();
  EXPECT_TRUE(d.Payload->empty());
}

TEST(Decode, InvalidLayout) {
  Stats stats;
  // InterData of 0 is rejected before any frame is looked at.
  auto out = decode({}, Layout{263, 168, 56, 0, 8}, stats);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "fec: invalid layout: inter shards must be positive");
}

TEST(ShardsByConfidence, Order) {
  // 1054 - 39 = 1015 bytes make 203 shards of 5 bytes, so shard j starts at byte 39 + 5j.
  const Layout layout = kSocialHD;  // 203 shards of 5 bytes
  std::vector<float> k(1054, 0.8f);
  k[0] = 0.0;                           // header: ignored
  k[39 + 7 * 5 + 4] = 0.3;              // shard 7
  k[39 + 100 * 5] = 0.3;                // shard 100, same score: after 7
  k[39 + 50 * 5 + 2] = 0.1;             // shard 50, the least confident
  // Capping at 1 gives shard 202 no lower score than the others, and shards that tie are ordered
  // by index, so it comes last either way.
  k[39 + 202 * 5 + 1] = 2.0;            // above 1 counts as 1
  k[39 + 201 * 5 + 1] = std::nanf("");  // not a number counts as 0
  const auto order = shardsByConfidence(k, layout);
  ASSERT_EQ(order.size(), 203u);
  EXPECT_EQ(order[0], 201);
  EXPECT_EQ(order[1], 50);
  EXPECT_EQ(order[2], 7);
  EXPECT_EQ(order[3], 100);
  // After the four lowered shards, the remaining ties start again from the lowest index, which is
  // shard 0.
  EXPECT_EQ(order[4], 0);
  EXPECT_EQ(order.back(), 202);

  // A confidence vector one byte shorter than the frame, with all values equal, still yields all
  // 203 shards in index order.
  const auto plain = shardsByConfidence(std::vector<float>(1053, 0.1f), layout);
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], static_cast<int>(i));
}

TEST(RecoverShard, Attempts) {
  const auto read = encodeAndRead(randomBytes(100, 8), kArchive);
  auto intra = ReedSolomon::New(72, 5);
  ASSERT_TRUE(intra);
  const auto intact = recoverShard(read[0].Bytes, read[0].Confidence, *intra, kArchive);
  ASSERT_TRUE(intact);
  // For kArchive each of the 77 intra shards is 401 bytes. 72 data shards give 28872 bytes, and
  // after the 4-byte CRC 28868 bytes of inter shard remain, found at frame byte 43.
  ASSERT_EQ(intact->size(), 28868u);
  EXPECT_TRUE(std::equal(intact->begin(), intact->end(), read[0].Bytes.begin() + 43));

  ReadFrame damaged = read[0];
  // Five damaged shards, as many as IntraParity, spread from the first shard to the last. Lowering
  // their confidence to 0.05 points repair at exactly these shards.
  for (int64_t j : {0, 20, 40, 60, 76}) damageShard(damaged, kArchive, j, 0.05);
  const auto repaired = recoverShard(damaged.Bytes, damaged.Confidence, *intra, kArchive);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, *intact);
  // Without confidences the least confident shards are the first five, which are not these.
  EXPECT_FALSE(recoverShard(damaged.Bytes, {}, *intra, kArchive));
  EXPECT_FALSE(
      recoverShard(std::span(damaged.Bytes).first(30915), damaged.Confidence, *intra, kArchive));

  // A frame that passes as read needs no confidences; one that must be repaired, or is too
  // short, does not pass.
  EXPECT_TRUE(passesAsRead(read[0].Bytes, kArchive));
  const auto bare = recoverShard(read[0].Bytes, {}, *intra, kArchive);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, *intact);
  EXPECT_FALSE(passesAsRead(damaged.Bytes, kArchive));
  EXPECT_FALSE(passesAsRead(std::span(read[0].Bytes).first(30915), kArchive));
}

}  // namespace
}  // namespace morvantile::fec
