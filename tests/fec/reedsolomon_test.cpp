/*
 * Tests the systematic Reed-Solomon erasure code over GF(256) at the shard counts the channel
 * profiles use. Shards builds one codeword set of random data and zeroed parity, with a pointer
 * array into it that Encode and the pointer-and-ShardSet ReconstructData take; an owned-vector
 * overload instead marks a missing shard with an empty vector. Results are checked against a
 * published vector file, against the reference encoder and decoder, and against the original data
 * after erasing up to m shards. More than m erasures, wrong lengths and wrong counts must fail
 * with their error kinds.
 */
#include "fec/reedsolomon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "support/support.h"

namespace morvantile::fec {
namespace {

// k data shards and m parity shards, as given to ReedSolomon::New.
struct CodeShape {
  int k, m;
};

std::string shapeName(const CodeShape& s) {
  return fmt::format("k{}_m{}", s.k, s.m);
}

void PrintTo(const CodeShape& s, std::ostream* os) {
  *os << shapeName(s);
}

// The codes the channel profiles use: inter (64, 6) and (24, 8); intra (72, 5), (168, 56),
// (152, 51).
constexpr CodeShape kRealCodes[] = {{64, 6}, {24, 8}, {72, 5}, {168, 56}, {152, 51}};
// Shard lengths on either side of 64, plus a longer one that is not a multiple of it.
constexpr size_t kLengths[] = {1, 63, 64, 1031};

// Shards of one codeword set, with random data and zeroed parity.
struct Shards {
  // Owns each shard's bytes: k random data shards followed by m parity shards of the same length.
  std::vector<std::vector<uint8_t>> bytes;
  // pointers[i] points into bytes[i]; this is the form Encode and the pointer overload of
  // ReconstructData take.
  std::vector<uint8_t*> pointers;

  Shards(const CodeShape& shape, size_t len, std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    bytes.assign(static_cast<size_t>(shape.k + shape.m), std::vector<uint8_t>(len));
    for (int i = 0; i < shape.k; ++i) {
      for (auto& b : bytes[static_cast<size_t>(i)]) b = static_cast<uint8_t>(byte(rng));
    }
    for (auto& s : bytes) pointers.push_back(s.data());
  }
  // The copy aims its pointers at its own copied buffers. A memberwise copy would leave them aimed
  // at the source, so decoding the copy would write into the original; assignment is deleted for
  // the same reason.
  Shards(const Shards& other) : bytes(other.bytes) {
    for (auto& s : bytes) pointers.push_back(s.data());
  }
  Shards& operator=(const Shards&) = delete;
  std::span<uint8_t* const> span() const { return pointers; }
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
ReedSolomon makeCode(const CodeShape& shape) {
  auto code = ReedSolomon::New(shape.k, shape.m);
  EXPECT_TRUE(code) << code.error().text();
  return std::move(*code);
}

TEST(ReedSolomon, PublishedEncode) {
  MORVANTILE_VECTOR_FILE(path, "reed-solomon/gf256_0x11d_vandermonde.json");
  std::ifstream in(path);
  const auto v = nlohmann::json::parse(in);
  // For each vector, the m parity shards start zeroed at shard_size and must come out equal to the
  // published parity. Shard 2 is then emptied, which the owned overload reads as missing, and must
  // be rebuilt.
  for (const auto& c : v["encode"]) {
    const CodeShape shape{c["data_shards"].get<int>(), c["parity_shards"].get<int>()};
    auto code = makeCode(shape);
    std::vector<std::vector<uint8_t>> shards = c["data"].get<std::vector<std::vector<uint8_t>>>();
    const auto parity = c["parity"].get<std::vector<std::vector<uint8_t>>>();
    const size_t len = c["shard_size"].get<size_t>();
    for (int i = 0; i < shape.m; ++i) shards.emplace_back(len);
    std::vector<uint8_t*> pointers;
    for (auto& s : shards) pointers.push_back(s.data());
    ASSERT_TRUE(code.Encode(pointers, len));
    for (int i = 0; i < shape.m; ++i)
      EXPECT_EQ(shards[static_cast<size_t>(shape.k + i)], parity[static_cast<size_t>(i)]);
    // Losing data shard 2 and rebuilding it from the rest.
    std::vector<std::vector<uint8_t>> owned = shards;
    owned[2].clear();
    ASSERT_TRUE(code.ReconstructData(owned));
    EXPECT_EQ(owned[2], shards[2]);
  }
}

TEST(ReedSolomon, InvalidCounts) {
  // New requires k and m of at least 1 and k + m of at most 256, so 200 + 57 and 256 + 1 fail
  // while 255 + 1 and 1 + 255 pass.
  for (auto [k, m] :
       std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {-1, 3}, {200, 57}, {256, 1}}) {
    auto code = ReedSolomon::New(k, m);
    ASSERT_FALSE(code) << k << "+" << m;
    EXPECT_TRUE(Is(code.error(), ErrInvalidShardCount));
  }
  EXPECT_TRUE(ReedSolomon::New(255, 1));
  EXPECT_TRUE(ReedSolomon::New(1, 255));
}

class RealCode : public ::testing::TestWithParam<CodeShape> {};

TEST_P(RealCode, GeneratorIsSystematicVandermonde) {
  const CodeShape shape = GetParam();
  const auto code = makeCode(shape);
  const gf::Matrix& g = code.Generator();
  ASSERT_EQ(g.Rows, static_cast<size_t>(shape.k + shape.m));
  ASSERT_EQ(g.Cols, static_cast<size_t>(shape.k));
  // The first k rows must form the identity, so encoding leaves the data shards unchanged.
  for (size_t r = 0; r < g.Cols; ++r) {
    for (size_t c = 0; c < g.Cols; ++c) ASSERT_EQ(g.at(r, c), r == c ? 1 : 0) << r << "," << c;
  }
  // G × top(V) = V: the generator is the Vandermonde matrix times the inverse of its top.
  const gf::Matrix v = gf::vandermonde(g.Rows, g.Cols);
  gf::Matrix top(g.Cols, g.Cols);
  // copy_n takes the first Cols × Cols cells as the top rows of V, so Cells are laid out row by
  // row.
  std::copy_n(v.Cells.begin(), top.Cells.size(), top.Cells.begin());
  EXPECT_EQ(*gf::multiply(g, top), v);
}

TEST_P(RealCode, EncodeMatchesNaiveProduct) {
  const CodeShape shape = GetParam();
  const auto code = makeCode(shape);
  // A seed per shape keeps every run on the same data.
  std::mt19937 rng(static_cast<unsigned>(shape.k * 1000 + shape.m));
  for (size_t len : kLengths) {
    Shards fast(shape, len, rng);
    // Copied before encoding, so both encoders start from the same data and zeroed parity.
    Shards naive(fast);
    ASSERT_TRUE(code.Encode(fast.span(), len));
    ASSERT_TRUE(code.encodeReference(naive.span(), len));
    EXPECT_EQ(fast.bytes, naive.bytes) << "len " << len;
  }
}

TEST_P(RealCode, ErasurePatterns) {
  const CodeShape shape = GetParam();
  auto code = makeCode(shape);
  std::mt19937 rng(static_cast<unsigned>(shape.k * 7 + shape.m));
  const int n = shape.k + shape.m;

  struct Pattern {
    const char* what;
    std::vector<int> lost;
    bool ok;
  };
  std::vector<Pattern> patterns;
  patterns.push_back({"none", {}, true});
  patterns.push_back({"one data", {shape.k / 2}, true});
  std::vector<int> dataOnly, parityOnly, mixed, exactlyM, tooMany;
  // dataOnly erases the last min(m, k) data shards and parityOnly every parity shard. mixed
  // alternates low indices with high ones counted from the end, e.g. 0, 69, 2, 67, 4, 65 for (64,
  // 6). exactlyM and tooMany are the first m and m + 1 entries of a shuffled index list.
  for (int i = 0; i < shape.m && i < shape.k; ++i) dataOnly.push_back(shape.k - 1 - i);
  for (int i = 0; i < shape.m; ++i) parityOnly.push_back(shape.k + i);
  for (int i = 0; i < shape.m; ++i) mixed.push_back(i % 2 == 0 ? i : n - i);
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  std::shuffle(all.begin(), all.end(), rng);
  exactlyM.assign(all.begin(), all.begin() + shape.m);
  tooMany.assign(all.begin(), all.begin() + shape.m + 1);
  patterns.push_back({"data only", dataOnly, true});
  patterns.push_back({"parity only", parityOnly, true});
  patterns.push_back({"mixed", mixed, true});
  patterns.push_back({"exactly m, random", exactlyM, true});
  patterns.push_back({"m + 1", tooMany, false});

  for (size_t len : kLengths) {
    Shards original(shape, len, rng);
    ASSERT_TRUE(code.Encode(original.span(), len));
    for (const auto& p : patterns) {
      ShardSet present;
      for (int i = 0; i < n; ++i) present[static_cast<size_t>(i)] = true;
      Shards damaged(original);
      for (int i : p.lost) {
        present[static_cast<size_t>(i)] = false;
        // Erased shards are overwritten with 0xA5, so a matching data shard must have been
        // rebuilt, and an untouched parity shard can be recognised afterwards.
        std::fill(damaged.bytes[static_cast<size_t>(i)].begin(),
                  damaged.bytes[static_cast<size_t>(i)].end(), 0xA5);
      }
      // Copied after the damage, so the reference decoder sees the same input.
      Shards reference(damaged);
      auto status = code.ReconstructData(damaged.span(), present, len);
      auto refStatus = code.reconstructDataReference(reference.span(), present, len);
      ASSERT_EQ(status.has_value(), p.ok) << p.what << " len " << len;
      ASSERT_EQ(refStatus.has_value(), p.ok) << p.what << " len " << len;
      if (!p.ok) {
        // With m + 1 erasures both decoders must fail; only the fast decoder's error kind is
        // checked.
        EXPECT_TRUE(Is(status.error(), ErrTooFewShards));
        continue;
      }
      for (int i = 0; i < shape.k; ++i) {
        EXPECT_EQ(damaged.bytes[static_cast<size_t>(i)], original.bytes[static_cast<size_t>(i)])
            << p.what << " len " << len << " shard " << i;
        EXPECT_EQ(reference.bytes[static_cast<size_t>(i)], original.bytes[static_cast<size_t>(i)])
            << p.what << " len " << len << " shard " << i << " (reference)";
      }
      // Missing parity shards are not rebuilt.
      for (int i : p.lost) {
        if (i >= shape.k) {
          EXPECT_EQ(damaged.bytes[static_cast<size_t>(i)][0], 0xA5);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, RealCode, ::testing::ValuesIn(kRealCodes),
                         [](const ::testing::TestParamInfo<CodeShape>& param) {
                           return shapeName(param.param);
                         });

// A decoding plan cached for one erasure pattern rebuilds other data with the same pattern.
TEST(ReedSolomon, CachedPlanServesNewData) {
  // 64 + 6 = 70 shards; data shards 3 and 40 and parity shard 65 are absent in every round. Each
  // round encodes fresh data and zeroes the two data shards, so decoding with the same erasure
  // pattern must still match the new data; shard 65 keeps its bytes and is only marked absent.
  const CodeShape shape{64, 6};
  auto code = makeCode(shape);
  std::mt19937 rng(5);
  ShardSet present;
  for (int i = 0; i < 70; ++i) present[static_cast<size_t>(i)] = i != 3 && i != 40 && i != 65;
  for (int round = 0; round < 3; ++round) {
    Shards original(shape, 4096, rng);
    ASSERT_TRUE(code.Encode(original.span(), 4096));
    Shards damaged(original);
    damaged.bytes[3].assign(4096, 0);
    damaged.bytes[40].assign(4096, 0);
    ASSERT_TRUE(code.ReconstructData(damaged.span(), present, 4096));
    EXPECT_EQ(damaged.bytes[3], original.bytes[3]);
    EXPECT_EQ(damaged.bytes[40], original.bytes[40]);
  }
}

TEST(ReedSolomon, OwnedShards) {
  // With k = 4 and m = 2, at most two shards may be empty. Losing 0 and 5 rebuilds data shard 0
  // and leaves parity shard 5 empty.
  auto code = makeCode({4, 2});
  std::mt19937 rng(9);
  Shards original({4, 2}, 10, rng);
  ASSERT_TRUE(code.Encode(original.span(), 10));
  std::vector<std::vector<uint8_t>> shards = original.bytes;
  shards[0].clear();
  shards[5].clear();
  ASSERT_TRUE(code.ReconstructData(shards));
  EXPECT_EQ(shards[0], original.bytes[0]);
  EXPECT_TRUE(shards[5].empty());

  shards = original.bytes;
  shards[0].clear();
  shards[1].clear();
  shards[4].clear();
  // Three empty shards exceed m = 2.
  auto tooFew = code.ReconstructData(shards);
  ASSERT_FALSE(tooFew);
  EXPECT_TRUE(Is(tooFew.error(), ErrTooFewShards));

  shards = original.bytes;
  // A shard one byte shorter than the rest fails the size check rather than being read as missing.
  shards[2].resize(9);
  auto uneven = code.ReconstructData(shards);
  ASSERT_FALSE(uneven);
  EXPECT_TRUE(Is(uneven.error(), ErrShardSize));

  // Five vectors instead of k + m = 6 must be refused; only failure is required, not a particular
  // kind.
  std::vector<std::vector<uint8_t>> wrongCount(5, std::vector<uint8_t>(10));
  EXPECT_FALSE(code.ReconstructData(wrongCount));
}

TEST(ReedSolomon, WrongShardCountIsAnError) {
  const auto code = makeCode({4, 2});
  std::vector<uint8_t> buffer(16);
  // All five pointers share one buffer, and the count of 5 against k + m = 6 must be refused with
  // ErrInvalidShardCount.
  std::vector<uint8_t*> five(5, buffer.data());
  auto status = code.Encode(five, 16);
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), ErrInvalidShardCount));
}

}  // namespace
}  // namespace morvantile::fec
