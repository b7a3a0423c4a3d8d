/*
 * Checks the encoder's output frame by frame against the format. Each frame carries a header with
 * its block, shard and payload length, a big-endian CRC-32 at bytes 39 to 42 over the inter shard,
 * and the inter shard itself from byte 43. Data frames hold consecutive payload slices,
 * zero-filled at the end. Each frame must also equal what buildFrame produces from the same inter
 * shard, so bulk encoding and single-frame building cannot drift apart.
 */
#include "fec/encoder.h"

#include <gtest/gtest.h>

#include <numeric>

#include "fec/crc32.h"
#include "fec_fixtures.h"

namespace morvantile::fec {
namespace {

using namespace fixtures;

std::span<const uint8_t> interShard(const Frame& f, const Layout& layout) {
  // The inter shard sits after the 39-byte header and the 4-byte CRC. For kSocial it is 164 bytes.
  return std::span<const uint8_t>(f.Bytes).subspan(43, static_cast<size_t>(layout.ShardSize()));
}

uint32_t be32(const uint8_t* p) {
  // Reads four bytes most significant first, matching how the CRC is stored in the frame.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

class EncodeProfiles : public ::testing::TestWithParam<LayoutSizes> {};

// Every frame that Encode makes in bulk is the frame buildFrame makes from the same inter shard,
// and carries the header, checksum and payload slices the format prescribes.
TEST_P(EncodeProfiles, FramesMatchBuildFrame) {
  const LayoutSizes& c = GetParam();
  const Layout& layout = c.layout;
  auto intra =
      ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  ASSERT_TRUE(intra);
  const size_t shardSize = static_cast<size_t>(layout.ShardSize());
  const size_t blockPayload = static_cast<size_t>(layout.BlockPayload());
  for (size_t size : c.sizes) {
    const auto payload = randomBytes(size, static_cast<unsigned>(size));
    auto frames = Encode(payload, layout);
    ASSERT_TRUE(frames) << frames.error().text();
    // An empty payload still produces one block. Otherwise the block count is rounded up: 10000
    // bytes of kSocial need ceil(10000 / 3936) = 3 blocks, or 96 frames.
    const size_t blocks = std::max<size_t>(1, (size + blockPayload - 1) / blockPayload);
    ASSERT_EQ(frames->size(), blocks * static_cast<size_t>(layout.FramesPerBlock()));
    EXPECT_EQ(static_cast<int64_t>(frames->size()), layout.FrameCount(static_cast<int64_t>(size)));
    for (size_t n = 0; n < frames->size(); ++n) {
      const Frame& f = (*frames)[n];
      SCOPED_TRACE(testing::Message() << c.name << " size " << size << " frame " << n);
      // Frames come block by block, and each block lists its FramesPerBlock shards in order.
      ASSERT_EQ(f.Block, static_cast<int64_t>(n / static_cast<size_t>(layout.FramesPerBlock())));
      ASSERT_EQ(f.Shard, static_cast<int64_t>(n % static_cast<size_t>(layout.FramesPerBlock())));
      ASSERT_EQ(f.Bytes.size(), static_cast<size_t>(layout.FrameBytes));
      const auto header = parseHeader(f.Bytes);
      ASSERT_TRUE(header);
      EXPECT_EQ(*header,
                (FrameHeader{static_cast<uint32_t>(f.Block), static_cast<uint32_t>(f.Shard),
                             static_cast<uint32_t>(size)}));
      const auto shard = interShard(f, layout);
      EXPECT_EQ(be32(&f.Bytes[39]), Crc32(shard));
      if (f.Shard < layout.InterData) {
        // A data frame carries its slice of the payload, zero-filled past the end.
        const size_t start =
            static_cast<size_t>(f.Block) * blockPayload + static_cast<size_t>(f.Shard) * shardSize;
        for (size_t b = 0; b < shardSize; ++b) {
          const uint8_t want = start + b < size ? payload[start + b] : 0;
          ASSERT_EQ(shard[b], want) << "byte " << b;
        }
      }
      auto built = buildFrame(shard, f.Block, f.Shard, static_cast<uint32_t>(size), *intra, layout);
      ASSERT_TRUE(built);
      ASSERT_EQ(*built, f.Bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EncodeProfiles,
    ::testing::Values(LayoutSizes{"social", kSocial, {0, 1, 3936, 3937, 10000}},
                      LayoutSizes{"social_hd", kSocialHD, {0, 18144, 18145}},
                      LayoutSizes{"archive", kArchive, {0, 1847553}}),
    layoutSizesName);

TEST(Encode, EmptyPayloadIsOneBlockOfZeros) {
  auto frames = Encode({}, kSocial);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 32u);
  for (const Frame& f : *frames) {
    const auto shard = interShard(f, kSocial);
    // A zero payload leaves every shard zero, parity included, and every header still records
    // length 0.
    EXPECT_TRUE(std::all_of(shard.begin(), shard.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(parseHeader(f.Bytes)->PayloadLength, 0u);
  }
}

TEST(Encode, PayloadPositions) {
  std::vector<uint8_t> payload(3937);
  // The bytes count up from 0 and wrap at 256. The two marked positions are then overwritten with
  // values the count would not give there.
  std::iota(payload.begin(), payload.end(), uint8_t{0});
  payload[165] = 0xAB;
  payload[3936] = 0xCD;
  auto frames = Encode(payload, kSocial);
  ASSERT_TRUE(frames);
  ASSERT_EQ(frames->size(), 64u);
  // Byte 165 is the second byte of block 0, shard 1; byte 3936 the first of block 1.
  EXPECT_EQ((*frames)[1].Bytes[43 + 1], 0xAB);
  EXPECT_EQ((*frames)[32].Block, 1);
  EXPECT_EQ((*frames)[32].Bytes[43], 0xCD);
  for (size_t b = 1; b < 164; ++b) ASSERT_EQ((*frames)[32].Bytes[43 + b], 0);
  // Frames 33 to 55 are data shards 1 to 23 of block 1. The single payload byte in block 1 leaves
  // them all zero.
  for (size_t n = 33; n < 32 + 24; ++n) {
    const auto shard = interShard((*frames)[n], kSocial);
    EXPECT_TRUE(std::all_of(shard.begin(), shard.end(), [](uint8_t b) { return b == 0; }));
  }
}

TEST(Encode, Deterministic) {
  const auto payload = randomBytes(5000, 3);
  auto a = Encode(payload, kSocialHD);
  auto b = Encode(payload, kSocialHD);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].Bytes, (*b)[i].Bytes);
}

TEST(Encode, Failures) {
  // InterParity of 0 is rejected with the same message as InterData of 0 in the decoder test.
  auto bad = Encode({}, Layout{263, 168, 56, 24, 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "fec: invalid layout: inter shards must be positive");

  // The length check comes before any byte is read, so a span of 2^32 bytes over a small
  // buffer is never dereferenced.
  std::vector<uint8_t> small(1);
  auto tooLong = Encode(std::span<const uint8_t>(small.data(), size_t{1} << 32), kSocial);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(
      tooLong.error().text(),
      "fec: invalid layout: payload of 4294967296 bytes does not fit the 32-bit length field");
  EXPECT_TRUE(Is(tooLong.error(), ErrInvalidLayout));
}

}  // namespace
}  // namespace morvantile::fec
