#include "crypt/pq/keccak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/support.h"

namespace morvantile::crypt::pq {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using morvantile::testing::fromHex;
using morvantile::testing::readText;
using morvantile::testing::toHex;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The four functions under one signature: input and output length in bytes.
using HashFn = std::function<Bytes(const Bytes&, size_t)>;

Bytes runSha3_256(const Bytes& in, size_t) {
  Bytes out(32);
  sha3_256(in, std::span<uint8_t, 32>(out));
  return out;
}
Bytes runSha3_512(const Bytes& in, size_t) {
  Bytes out(64);
  sha3_512(in, std::span<uint8_t, 64>(out));
  return out;
}
Bytes runShake128(const Bytes& in, size_t n) {
  Bytes out(n);
  shake128(in, out);
  return out;
}
Bytes runShake256(const Bytes& in, size_t n) {
  Bytes out(n);
  shake256(in, out);
  return out;
}

struct AcvpCase {
  const char* name;
  const char* file;
  HashFn fn;
  bool xof;
};

void PrintTo(const AcvpCase& c, std::ostream* os) {
  *os << c.file;
}

class Sha3AcvpTest : public ::testing::TestWithParam<AcvpCase> {};

// AFT and VOT: message → digest of `outLen` bits (the fixed size for SHA3).
// MCT for SHA3: MD = seed; 100 × {1000 × MD = H(MD); emit MD}.
// MCT for SHAKE: out = seed, outLen = max; each step hashes the first 16 bytes of out
// (zero-padded) to outLen bytes, then outLen = min + (last two bytes of out, big-endian)
// mod (max − min + 1); out is emitted after every 1000 steps.
TEST_P(Sha3AcvpTest, AllGroups) {
  const AcvpCase& param = GetParam();
  MORVANTILE_VECTOR_FILE(path, std::string("sha3/") + param.file);
  json doc = json::parse(readText(path));
  size_t aft = 0, mct = 0;
  for (const auto& group : doc["testGroups"]) {
    const std::string type = group["testType"];
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE(::testing::Message() << type << " tcId " << test["tcId"]);
      Bytes msg = fromHex(test["msg"].get<std::string>());
      ASSERT_EQ(msg.size() * 8, test["len"].get<size_t>());
      if (type == "AFT" || type == "VOT") {
        std::string md = test["md"];
        size_t outBytes = param.xof ? test["outLen"].get<size_t>() / 8 : md.size() / 2;
        EXPECT_EQ(toHex(param.fn(msg, outBytes)), lower(md));
        ++aft;
      } else if (type == "MCT" && !param.xof) {
        Bytes md = msg;
        for (const auto& result : test["resultsArray"]) {
          for (int i = 0; i < 1000; ++i) md = param.fn(md, 0);
          ASSERT_EQ(toHex(md), lower(result["md"]));
          ++mct;
        }
      } else if (type == "MCT") {
        const size_t minOut = group["minOutLen"].get<size_t>() / 8;
        const size_t maxOut = group["maxOutLen"].get<size_t>() / 8;
        Bytes out = msg;
        size_t outLen = maxOut;
        for (const auto& result : test["resultsArray"]) {
          for (int i = 0; i < 1000; ++i) {
            Bytes m(16, 0);
            std::copy_n(out.begin(), std::min<size_t>(16, out.size()), m.begin());
            out = param.fn(m, outLen);
            size_t tail = size_t{out[out.size() - 2]} << 8 | out[out.size() - 1];
            outLen = minOut + tail % (maxOut - minOut + 1);
          }
          ASSERT_EQ(out.size() * 8, result["outLen"].get<size_t>());
          ASSERT_EQ(toHex(out), lower(result["md"]));
          ++mct;
        }
      } else {
        ADD_FAILURE() << "unknown test type " << type;
      }
    }
  }
  EXPECT_GT(aft, 0u);
  EXPECT_EQ(mct, 100u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Sha3AcvpTest,
    ::testing::Values(AcvpCase{"SHA3_256", "acvp_SHA3-256-2.0.json", runSha3_256, false},
                      AcvpCase{"SHA3_512", "acvp_SHA3-512-2.0.json", runSha3_512, false},
                      AcvpCase{"SHAKE128", "acvp_SHAKE-128-1.0.json", runShake128, true},
                      AcvpCase{"SHAKE256", "acvp_SHAKE-256-1.0.json", runShake256, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Sha3Test, Fips202EmptyMessageExamples) {
  MORVANTILE_VECTOR_FILE(path, "sha3/nist_examples_sha3.json");
  json doc = json::parse(readText(path));
  const std::pair<const char*, HashFn> fns[] = {{"sha3_256", runSha3_256},
                                                {"sha3_512", runSha3_512},
                                                {"shake128", runShake128},
                                                {"shake256", runShake256}};
  for (const auto& [name, fn] : fns) {
    for (const auto& ex : doc[name]) {
      SCOPED_TRACE(name);
      std::string want = ex.contains("digest") ? ex["digest"] : ex["output"];
      EXPECT_EQ(toHex(fn(fromHex(ex["message"].get<std::string>()), want.size() / 2)), want);
    }
  }
}

// Incremental use must equal the one-shot function however the input and output are cut,
// including cuts on and around the rate boundaries of every instance.
TEST(KeccakTest, IncrementalMatchesOneShot) {
  struct Instance {
    const char* name;
    Keccak (*make)();
    HashFn oneShot;
    size_t outLen;
  };
  const Instance instances[] = {{"sha3_256", Keccak::sha3_256, runSha3_256, 32},
                                {"sha3_512", Keccak::sha3_512, runSha3_512, 64},
                                {"shake128", Keccak::shake128, runShake128, 600},
                                {"shake256", Keccak::shake256, runShake256, 600}};
  Bytes input(700);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
  for (const auto& inst : instances) {
    const size_t rate = inst.make().rate();
    for (size_t inLen :
         {size_t{0}, size_t{1}, rate - 1, rate, rate + 1, 2 * rate + 5, size_t{700}}) {
      const Bytes msg(input.begin(), input.begin() + inLen);
      const Bytes want = inst.oneShot(msg, inst.outLen);
      for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, rate}) {
        SCOPED_TRACE(::testing::Message() << inst.name << " in " << inLen << " piece " << piece);
        Keccak k = inst.make();
        for (size_t off = 0; off < msg.size(); off += piece) {
          k.absorb(std::span(msg).subspan(off, std::min(piece, msg.size() - off)));
        }
        k.absorb({});
        Bytes got(inst.outLen);
        if (inst.outLen == 600) {
          for (size_t off = 0; off < got.size(); off += piece) {
            k.squeeze(std::span(got).subspan(off, std::min(piece, got.size() - off)));
          }
        } else {
          k.squeeze(got);
        }
        EXPECT_EQ(toHex(got), toHex(want));
      }
    }
  }
}

// A copy taken mid-absorb continues independently of the original.
TEST(KeccakTest, CopyForksTheSponge) {
  const Bytes prefix(200, 0x5a);
  Keccak a = Keccak::shake128();
  a.absorb(prefix);
  Keccak b = a;
  a.absorb(Bytes{1});
  b.absorb(Bytes{2});
  Bytes outA(32), outB(32);
  a.squeeze(outA);
  b.squeeze(outB);
  Bytes m1 = prefix, m2 = prefix;
  m1.push_back(1);
  m2.push_back(2);
  EXPECT_EQ(toHex(outA), toHex(runShake128(m1, 32)));
  EXPECT_EQ(toHex(outB), toHex(runShake128(m2, 32)));
}

}  // namespace
}  // namespace morvantile::crypt::pq
