// The decoder fed one frame at a time: what a decoding that holds every frame gives, with only
// the shards the blocks still need kept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/io.h"
#include "fec/decoder.h"
#include "fec/encoder.h"

namespace morvantile::fec {
namespace {

// The social and archive layouts of the worked profiles: 32 frames of 263 bytes carry 3936 payload
// bytes per block, and 70 frames of 30916 bytes carry 1847552.
const Layout kSocial{263, 168, 56, 24, 8};
const Layout kArchive{30916, 72, 5, 64, 6};

// Keeps only the low byte of each generator output; a fixed seed makes each call repeat.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Wraps each encoded frame as a clean read would give it: confidence 0.9 for every byte and not
// speculative.
std::vector<ReadFrame> encodeAndRead(std::span<const uint8_t> payload, const Layout& layout) {
  auto frames = Encode(payload, layout);
  EXPECT_TRUE(frames);
  std::vector<ReadFrame> out;
  for (const Frame& f : *frames)
    out.push_back({f.Bytes, std::vector<float>(f.Bytes.size(), 0.9f), false});
  return out;
}

// Every frame held until the end, then filed in order: the decoding as it was first written.
Decoded reference(std::span<const ReadFrame> frames, const Layout& layout) {
  Decoded out;
  Stats& stats = out.Stats;
  auto intra =
      ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  auto inter =
      ReedSolomon::New(static_cast<int>(layout.InterData), static_cast<int>(layout.InterParity));
  std::map<uint32_t, std::map<uint32_t, std::vector<uint8_t>>> filed;
  bool any = false;
  uint32_t declared = 0;
  // The checks run in a fixed order: header, intra repair, shard index, declared length, then
  // duplicate. A frame stops at the first check it fails, and the first three checks count a
  // failure only for non-speculative frames.
  for (const ReadFrame& f : frames) {
    const auto header = parseHeader(f.Bytes);
    if (!header) {
      if (!f.Speculative) ++stats.BadHeader;
      continue;
    }
    auto shard = recoverShard(f.Bytes, f.Confidence, *intra, layout);
    if (!shard) {
      if (!f.Speculative) ++stats.Unrepaired;
      continue;
    }
    if (header->Shard >= static_cast<uint32_t>(layout.FramesPerBlock())) {
      if (!f.Speculative) ++stats.Rejected;
      continue;
    }
    // The first accepted frame fixes the payload length; a later frame with another length is
    // rejected and counted even when speculative.
    if (!any) {
      declared = header->PayloadLength;
      any = true;
    } else if (header->PayloadLength != declared) {
      ++stats.Rejected;
      continue;
    }
    auto& block = filed[header->Block];
    // A second copy of a (block, shard) pair already filed is dropped without touching any
    // counter.
    if (block.contains(header->Shard)) continue;
    block[header->Shard] = std::move(*shard);
    ++stats.Accepted;
    if (f.Speculative) ++stats.Reframed;
  }
  if (!any) {
    out.Payload = fail(ErrNoReadableFrames);
    return out;
  }
  const size_t bp = static_cast<size_t>(layout.BlockPayload());
  const size_t ss = static_cast<size_t>(layout.ShardSize());
  // At least one block, even for an empty payload. In social, 2 × 3936 + 100 = 7972 bytes give
  // (7972 + 3935) / 3936 = 3 blocks.
  const size_t blocks = std::max<size_t>(1, (size_t{declared} + bp - 1) / bp);
  std::vector<uint8_t> payload;
  for (size_t j = 0; j < blocks; ++j) {
    // operator[] creates an empty entry for a block that got no frames, which then fails the count
    // below; blocks filed past this count are never read.
    auto& have = filed[static_cast<uint32_t>(j)];
    if (have.size() < static_cast<size_t>(layout.InterData)) {
      out.Payload =
          fail(ErrTooManyFramesLost, fmt::format("block {} has {} of the {} frames it needs", j,
                                                 have.size(), layout.InterData));
      return out;
    }
    std::vector<std::vector<uint8_t>> shards(static_cast<size_t>(layout.FramesPerBlock()));
    // Shards the block lacks stay as empty vectors, which ReconstructData treats as missing.
    for (auto& [k, bytes] : have) shards[k] = bytes;
    EXPECT_TRUE(inter->ReconstructData(shards));
    for (size_t k = 0; k < static_cast<size_t>(layout.InterData); ++k) {
      // Data shards are appended in index order, ShardSize bytes each.
      payload.insert(payload.end(), shards[k].begin(),
                     shards[k].begin() + static_cast<ptrdiff_t>(ss));
    }
  }
  // Cuts off the unused tail of the last block.
  payload.resize(declared);
  out.Payload = std::move(payload);
  return out;
}

// Counters must match exactly, and a failure must give the same error text, not only the same
// kind.
void expectSame(const Decoded& got, const Decoded& want) {
  EXPECT_EQ(got.Stats, want.Stats);
  ASSERT_EQ(got.Payload.has_value(), want.Payload.has_value());
  if (want.Payload) {
    EXPECT_TRUE(*got.Payload == *want.Payload);
  } else {
    EXPECT_EQ(got.Payload.error().text(), want.Payload.error().text());
  }
}

// Shuffled, repeated, dropped, damaged and foreign frames: the same payload or error and the
// same counters as the reference, and never more shards kept than the blocks need.
TEST(StreamDecoder, SameOutcomeAsHoldingEveryFrame) {
  const Layout& layout = kSocial;
  const size_t blocks = 3;
  // Two full blocks plus 100 bytes make three blocks, so at most 3 × 24 = 72 shards may be kept at
  // any point.
  const auto payload =
      randomBytes(static_cast<size_t>(layout.BlockPayload()) * (blocks - 1) + 100, 3);
  const auto clean = encodeAndRead(payload, layout);
  const auto foreign = encodeAndRead(randomBytes(50, 4), layout);
  for (uint32_t round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::mt19937 rng(round);
    std::vector<ReadFrame> frames;
    for (const ReadFrame& f : clean) {
      // Each frame is lost, damaged in its shard bytes, damaged in a header copy, marked
      // speculative or read twice, with one chance in ten each; the other half pass unchanged.
      const int roll = static_cast<int>(rng() % 10);
      if (roll == 0) continue;  // lost
      ReadFrame copy = f;
      if (roll == 1) copy.Bytes[100 + rng() % 100] ^= 0xff;  // damaged, perhaps repairable
      if (roll == 2) copy.Bytes[rng() % 39] ^= 0x0f;         // damaged header copy
      if (roll == 3) copy.Speculative = true;
      if (roll == 4) frames.push_back(copy);  // read twice
      frames.push_back(std::move(copy));
    }
    // The foreign frame comes from a 50-byte payload under the same layout, so it declares another
    // length. Whichever length the first accepted frame carries wins, and the decoder must agree
    // with the reference on that too.
    if (round % 3 == 0) frames.insert(frames.begin() + 5, foreign[0]);
    if (round % 2 == 1) std::shuffle(frames.begin(), frames.end(), rng);
    const Decoded want = reference(frames, layout);
    auto d = StreamDecoder::New(layout);
    ASSERT_TRUE(d);
    for (const ReadFrame& f : frames) {
      (*d)->Add(f);
      // Checked after every frame, not only at the end.
      EXPECT_LE((*d)->Kept(), blocks * static_cast<size_t>(layout.InterData));
    }
    Decoded got;
    got.Stats = (*d)->Stats();
    got.Payload = (*d)->Finish();
    expectSame(got, want);
    // DecodeStats over the whole list must agree too.
    expectSame(DecodeStats(frames, layout), want);
    if (want.Payload) {
      std::vector<uint8_t> streamed;
      VectorSink sink(streamed);
      // Called after Finish, FinishTo must still stream the same payload.
      ASSERT_TRUE((*d)->FinishTo(sink));
      EXPECT_TRUE(streamed == *want.Payload);
    }
  }
}

// A video that shows the same picture over and over keeps one shard, however long it runs;
// one that shows every frame many times keeps no more than its blocks need.
TEST(StreamDecoder, RepeatedFramesKeepTheCountBounded) {
  for (const Layout& layout : {kSocial, kArchive}) {
    // bp + 1 bytes make two blocks in each layout.
    const auto payload = randomBytes(static_cast<size_t>(layout.BlockPayload()) + 1, 9);
    const auto frames = encodeAndRead(payload, layout);
    auto d = StreamDecoder::New(layout);
    ASSERT_TRUE(d);
    // Ten thousand copies of one frame are kept once and accepted once; the duplicates count
    // nowhere.
    for (int i = 0; i < 10000; ++i) (*d)->Add(frames[0]);
    EXPECT_EQ((*d)->Kept(), 1u);
    EXPECT_EQ((*d)->Stats().Accepted, 1);
    // Finish before enough frames have arrived fails, yet the decoder keeps taking frames
    // afterwards.
    auto early = (*d)->Finish();
    ASSERT_FALSE(early);
    EXPECT_TRUE(Is(early.error(), ErrTooManyFramesLost));

    for (int pass = 0; pass < 20; ++pass) {
      for (const ReadFrame& f : frames) (*d)->Add(f);
    }
    // Every frame of both blocks arrives twenty times, yet only InterData shards per block are
    // kept, 48 for social and 128 for archive. Accepted counts each distinct frame once: 64 or
    // 140.
    EXPECT_EQ((*d)->Kept(), 2 * static_cast<size_t>(layout.InterData));
    EXPECT_EQ((*d)->Stats().Accepted, static_cast<int64_t>(frames.size()));
    auto got = (*d)->Finish();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == payload);
  }
}

// Frames that claim blocks past the declared payload are counted but never kept.
TEST(StreamDecoder, BlocksPastTheDeclaredEndAreNotKept) {
  const Layout& layout = kSocial;
  const auto small = randomBytes(10, 1);
  // Ten bytes fill one block, so only block 0 is needed.
  const auto frames = encodeAndRead(small, layout);
  auto d = StreamDecoder::New(layout);
  ASSERT_TRUE(d);
  for (const ReadFrame& f : frames) (*d)->Add(f);
  const size_t kept = (*d)->Kept();
  // The same frames rewritten as blocks 1 … 50 of the same length.
  auto intra =
      ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  ASSERT_TRUE(intra);
  for (uint32_t block = 1; block <= 50; ++block) {
    // The shard is recovered from the clean frame 0 without confidences and rebuilt into frames
    // for blocks 1 to 50. These declare the same 10-byte length, so they pass the length check.
    auto shard = recoverShard(frames[0].Bytes, {}, *intra, layout);
    ASSERT_TRUE(shard);
    auto bytes = buildFrame(*shard, block, 0, static_cast<uint32_t>(small.size()), *intra, layout);
    ASSERT_TRUE(bytes);
    (*d)->Add(*bytes, {}, false);
  }
  // The 50 frames raise Accepted but leave Kept unchanged.
  EXPECT_EQ((*d)->Kept(), kept);
  EXPECT_EQ((*d)->Stats().Accepted, static_cast<int64_t>(frames.size()) + 50);
  auto got = (*d)->Finish();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == small);
}

// Block by block, the frames of Encode, for payloads ending anywhere in a block.
TEST(BlockEncoder, FramesOfEncode) {
  for (const Layout& layout : {kSocial, kArchive}) {
    const size_t bp = static_cast<size_t>(layout.BlockPayload());
    // Sizes 0 and 1, a byte short of a block, exactly a block, one byte over, and three blocks
    // plus 5, each seeded by its own size.
    for (size_t size : {size_t{0}, size_t{1}, bp - 1, bp, bp + 1, 3 * bp + 5}) {
      SCOPED_TRACE(fmt::format("{} bytes, block of {}", size, bp));
      const auto payload = randomBytes(size, static_cast<unsigned>(size));
      auto want = Encode(payload, layout);
      ASSERT_TRUE(want);
      auto enc = BlockEncoder::New(layout, size);
      ASSERT_TRUE(enc);
      size_t at = 0, next = 0;
      for (int64_t b = 0; b < (*enc)->Blocks(); ++b) {
        // BlockBytes(b) says how much of the payload block b takes; slicing with it in order must
        // cover the payload exactly, as checked after the loop.
        const size_t n = (*enc)->BlockBytes(b);
        auto frames = (*enc)->Encode(b, std::span<const uint8_t>(payload).subspan(at, n));
        ASSERT_TRUE(frames) << frames.error().text();
        at += n;
        for (const Frame& f : *frames) {
          ASSERT_LT(next, want->size());
          EXPECT_EQ(f.Block, (*want)[next].Block);
          EXPECT_EQ(f.Shard, (*want)[next].Shard);
          EXPECT_TRUE(f.Bytes == (*want)[next].Bytes);
          ++next;
        }
      }
      EXPECT_EQ(at, size);
      EXPECT_EQ(next, want->size());
    }
  }
  // A length of 2^32 does not fit the header's 32-bit payload length and is refused as an invalid
  // layout.
  auto tooLong = BlockEncoder::New(kSocial, uint64_t{1} << 32);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(Is(tooLong.error(), ErrInvalidLayout));
}

}  // namespace
}  // namespace morvantile::fec
