#include "crypt/pq/mldsa.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "crypt/pq/keccak.h"
#include "crypt/pq/mldsa_field.h"
#include "crypt/pq/mldsa_poly.h"
#include "support/support.h"

namespace morvantile::crypt::mldsa {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using testing::fromHex;
using testing::toHex;

constexpr std::array<uint8_t, 32> kZeroRnd{};

json loadJson(const std::filesystem::path& path) {
  return json::parse(testing::readText(path));
}

// A hex field, empty when absent.
Bytes hexField(const json& j, const char* name) {
  if (!j.contains(name)) return {};
  return fromHex(j[name].get<std::string>());
}

std::span<const uint8_t, 32> span32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  return std::span<const uint8_t, 32>(b.data(), 32);
}

Bytes toBytes(std::span<const uint8_t> s) {
  return Bytes(s.begin(), s.end());
}

PrivateKey keyFromSeedHex(const std::string& hex) {
  const Bytes seed = fromHex(hex);
  return PrivateKey::fromSeed(std::span<const uint8_t, kSeedSize>(seed.data(), kSeedSize));
}

// ---------------------------------------------------------------------------------------------
// Field and polynomial arithmetic

// One line of the exhaustive field-operation transcript: a decimal number and '\n'.
void appendNumber(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, end);
  out.push_back('\n');
}

template <int32_t gamma2>
void appendDecomposeLines(std::string& out, int32_t r) {
  const int32_t low = field::lowBits<gamma2>(r);
  appendNumber(out, field::highBits<gamma2>(r));
  appendNumber(out, field::useHint<gamma2>(true, r));
  appendNumber(out, low);
  appendNumber(out, field::absolute(low));
}

void appendFieldLines(std::string& out, int32_t r) {
  const int32_t c = field::centered(r);
  appendNumber(out, c);
  appendNumber(out, field::absolute(c));
  const auto [r1, r0] = field::power2Round(r);
  appendNumber(out, r1);
  appendNumber(out, field::addQIfNegative(r0));
  appendDecomposeLines<(field::kQ - 1) / 88>(out, r);
  appendDecomposeLines<(field::kQ - 1) / 32>(out, r);
}

TEST(MldsaField, ExampleLinesForOneValue) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/cctv/accumulated.json");
  const json j = loadJson(path)["field_operations"];
  std::string expected;
  for (const auto& v : j["example_lines"]) appendNumber(expected, v.get<int64_t>());
  std::string got;
  appendFieldLines(got, j["example_r"].get<int32_t>());
  EXPECT_EQ(got, expected);
}

// Power2Round, Decompose, HighBits, LowBits and UseHint over all of Z_q, hashed.
TEST(MldsaField, AccumulatedFieldOperations) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/cctv/accumulated.json");
  const json j = loadJson(path)["field_operations"];
  pq::Keccak h = pq::Keccak::shake128();
  std::string chunk;
  chunk.reserve(1 << 20);
  for (int32_t r = 0; r < field::kQ; ++r) {
    appendFieldLines(chunk, r);
    if (chunk.size() > (1 << 20) - 256) {
      h.absorb(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
      chunk.clear();
    }
  }
  h.absorb(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  Bytes digest(32);
  h.squeeze(digest);
  EXPECT_EQ(toHex(digest), j["expected"].get<std::string>());
}

TEST(MldsaField, ReductionsStayInRange) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    const auto a = static_cast<int64_t>(rng() % (uint64_t{1} << 62)) - (int64_t{1} << 61);
    const int64_t bounded = a % (int64_t{field::kQ} << 31);
    const int32_t m = field::montgomeryReduce(bounded);
    ASSERT_LT(field::absolute(m), field::kQ);
    // m · 2^32 ≡ bounded (mod q)
    const int64_t lhs = ((int64_t{m} << 32) % field::kQ + field::kQ) % field::kQ;
    ASSERT_EQ(lhs, (bounded % field::kQ + field::kQ) % field::kQ);
    const auto small = static_cast<int32_t>(rng() % (uint64_t{1} << 31)) - (1 << 30);
    const int32_t f = field::freeze(small);
    ASSERT_GE(f, 0);
    ASSERT_LT(f, field::kQ);
    ASSERT_EQ(f, ((small % field::kQ) + field::kQ) % field::kQ);
  }
}

// Products through the NTT against schoolbook multiplication in Z_q[X]/(X^256 + 1).
TEST(MldsaPoly, NttProductMatchesSchoolbook) {
  std::mt19937 rng(11);
  for (int round = 0; round < 8; ++round) {
    detail::Poly a, b;
    for (auto& x : a) x = static_cast<int32_t>(rng() % field::kQ) - field::kQ / 2;
    for (auto& x : b) x = static_cast<int32_t>(rng() % (2 * detail::kGamma1)) - detail::kGamma1;
    std::array<int64_t, 256> expected{};
    for (size_t i = 0; i < 256; ++i) {
      for (size_t k = 0; k < 256; ++k) {
        const int64_t p = int64_t{a[i]} * b[k] % field::kQ;
        if (i + k < 256) {
          expected[i + k] += p;
        } else {
          expected[i + k - 256] -= p;
        }
      }
    }
    detail::Poly aHat = a, bHat = b, product;
    detail::ntt(aHat);
    detail::ntt(bHat);
    detail::multiplyPointwise(aHat, bHat, product);
    detail::inverseNtt(product);
    for (size_t i = 0; i < 256; ++i) {
      const int64_t want = (expected[i] % field::kQ + field::kQ) % field::kQ;
      ASSERT_EQ(field::freeze(product[i]), want) << "round " << round << " coefficient " << i;
    }
  }
}

TEST(MldsaPoly, BitPackingRoundTrips) {
  std::mt19937 rng(3);
  for (unsigned bits : {4u, 10u, 13u, 20u}) {
    detail::Poly p, back;
    for (auto& x : p) x = static_cast<int32_t>(rng() & ((1u << bits) - 1));
    std::vector<uint8_t> packed(32 * bits);
    detail::packBits(p, bits, packed.data());
    detail::unpackBits(packed.data(), bits, back);
    EXPECT_EQ(p, back) << bits << " bits";
  }
}

// ---------------------------------------------------------------------------------------------
// ACVP

TEST(MldsaAcvp, KeyGen) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/acvp_ML-DSA-keyGen-FIPS204_65.json");
  const json doc = loadJson(path);
  size_t count = 0;
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
      const PrivateKey sk = keyFromSeedHex(t["seed"]);
      EXPECT_EQ(toBytes(sk.publicKey().bytes()), hexField(t, "pk"));
      EXPECT_EQ(toBytes(sk.expanded()), hexField(t, "sk"));
      ++count;
    }
  }
  EXPECT_EQ(count, 25u);
}

// Signs one ACVP sigGen case: external groups frame the message with the context, internal
// groups sign the given M' as it is. Deterministic groups use 32 zero bytes as rnd.
Result<Signature> signAcvpCase(const json& group, const json& t, const PrivateKey& sk) {
  const Bytes rndBytes = group["deterministic"].get<bool>() ? Bytes(32, 0) : hexField(t, "rnd");
  const auto rnd = span32(rndBytes);
  const Bytes message = hexField(t, "message");
  if (group["signatureInterface"] == "internal") return signInternal(sk, message, rnd);
  return signWithRandomness(sk, message, hexField(t, "context"), rnd);
}

struct SigGenFile {
  const char* path;
  size_t cases;
};

void PrintTo(const SigGenFile& c, std::ostream* os) {
  *os << c.path;
}

// A test name from a vector file's name, without folders and extension.
std::string fileCaseName(const char* path) {
  return testing::testName(std::filesystem::path(path).stem().string());
}

class MldsaAcvpSigGen : public ::testing::TestWithParam<SigGenFile> {};

TEST_P(MldsaAcvpSigGen, MatchesExpectedSignatures) {
  MORVANTILE_VECTOR_FILE(path, GetParam().path);
  const json doc = loadJson(path);
  size_t count = 0;
  for (const auto& group : doc["testGroups"]) {
    const bool fromSeed = group.value("keyFormat", "") == "seed";
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tgId " + std::to_string(group["tgId"].get<int>()) + " tcId " +
                   std::to_string(t["tcId"].get<int>()));
      Result<PrivateKey> sk = fromSeed ? Result<PrivateKey>(keyFromSeedHex(t["seed"]))
                                       : PrivateKey::fromExpanded(hexField(t, "sk"));
      ASSERT_TRUE(sk.has_value()) << sk.error().text();
      if (fromSeed && t.contains("sk")) {
        EXPECT_EQ(toBytes(sk->expanded()), hexField(t, "sk"));
      }
      const auto sig = signAcvpCase(group, t, *sk);
      ASSERT_TRUE(sig.has_value()) << sig.error().text();
      EXPECT_EQ(toBytes(*sig), hexField(t, "signature"));
      ++count;
    }
  }
  EXPECT_EQ(count, GetParam().cases);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MldsaAcvpSigGen,
    ::testing::Values(SigGenFile{"ml-dsa-65/acvp_ML-DSA-sigGen-FIPS204_65.json", 60},
                      SigGenFile{"ml-dsa-65/acvp_ML-DSA-sigGen-FIPS204-tr1_65_seed.json", 60}),
    [](const auto& tp) { return fileCaseName(tp.param.path); });

TEST(MldsaAcvp, SigVer) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/acvp_ML-DSA-sigVer-FIPS204_65.json");
  const json doc = loadJson(path);
  size_t accepted = 0, rejected = 0;
  for (const auto& group : doc["testGroups"]) {
    const bool internal = group["signatureInterface"] == "internal";
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " + t.value("reason", ""));
      const auto pk = PublicKey::parse(hexField(t, "pk"));
      ASSERT_TRUE(pk.has_value());
      const Bytes message = hexField(t, "message");
      const Bytes sig = hexField(t, "signature");
      const bool ok = internal ? verifyInternal(*pk, message, sig)
                               : verify(*pk, message, hexField(t, "context"), sig);
      EXPECT_EQ(ok, t["testPassed"].get<bool>());
      (ok ? accepted : rejected)++;
    }
  }
  EXPECT_EQ(accepted, 6u);
  EXPECT_EQ(rejected, 24u);
}

// ---------------------------------------------------------------------------------------------
// Wycheproof

struct WycheproofSignFile {
  const char* path;
  bool seeded;  // groups carry privateSeed (else an expanded privateKey)
  size_t checked, skipped;
};

void PrintTo(const WycheproofSignFile& c, std::ostream* os) {
  *os << c.path;
}

class MldsaWycheproofSign : public ::testing::TestWithParam<WycheproofSignFile> {};

TEST_P(MldsaWycheproofSign, SignsAsExpected) {
  MORVANTILE_VECTOR_FILE(path, GetParam().path);
  const json doc = loadJson(path);
  size_t checked = 0, skipped = 0;
  for (const auto& group : doc["testGroups"]) {
    // The key: a seed must be 32 bytes, an expanded key must parse.
    const Bytes keyBytes = hexField(group, GetParam().seeded ? "privateSeed" : "privateKey");
    Result<PrivateKey> sk = fail(ErrInvalidPrivateKey);
    if (GetParam().seeded) {
      if (keyBytes.size() == kSeedSize) {
        sk = PrivateKey::fromSeed(std::span<const uint8_t, kSeedSize>(keyBytes.data(), kSeedSize));
      }
    } else {
      sk = PrivateKey::fromExpanded(keyBytes);
    }
    if (sk && group.contains("publicKey")) {
      EXPECT_EQ(toBytes(sk->publicKey().bytes()), hexField(group, "publicKey"));
    }
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                   t["comment"].get<std::string>());
      if (!t.contains("msg")) {  // external-μ cases only
        ++skipped;
        continue;
      }
      const bool valid = t["result"] == "valid";
      if (!sk) {
        EXPECT_FALSE(valid) << "key rejected: " << sk.error().text();
        EXPECT_TRUE(Is(sk.error(), ErrInvalidPrivateKey) || GetParam().seeded);
        ++checked;
        continue;
      }
      const Bytes rnd = t.contains("rnd") ? hexField(t, "rnd") : Bytes(32, 0);
      const Bytes msg = hexField(t, "msg"), ctx = hexField(t, "ctx");
      const auto sig = signWithRandomness(*sk, msg, ctx, span32(rnd));
      if (valid) {
        ASSERT_TRUE(sig.has_value()) << sig.error().text();
        EXPECT_EQ(toBytes(*sig), hexField(t, "sig"));
        EXPECT_TRUE(verify(sk->publicKey(), msg, ctx, *sig));
      } else {
        ASSERT_FALSE(sig.has_value());
        EXPECT_TRUE(Is(sig.error(), ErrContextTooLong)) << sig.error().text();
      }
      ++checked;
    }
  }
  RecordProperty("external_mu_cases_skipped", static_cast<int>(skipped));
  EXPECT_EQ(checked, GetParam().checked);
  EXPECT_EQ(skipped, GetParam().skipped);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MldsaWycheproofSign,
    ::testing::Values(
        WycheproofSignFile{"ml-dsa-65/wycheproof/mldsa_65_sign_seed_test.json", true, 88, 17},
        WycheproofSignFile{"ml-dsa-65/wycheproof/mldsa_65_sign_noseed_test.json", false, 68, 10}),
    [](const auto& tp) { return fileCaseName(tp.param.path); });

TEST(MldsaWycheproof, Verify) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/wycheproof/mldsa_65_verify_test.json");
  const json doc = loadJson(path);
  size_t checked = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto pk = PublicKey::parse(hexField(group, "publicKey"));
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                   t["comment"].get<std::string>());
      const bool valid = t["result"] == "valid";
      ++checked;
      if (!pk) {
        EXPECT_FALSE(valid);
        EXPECT_TRUE(Is(pk.error(), ErrInvalidKey));
        continue;
      }
      EXPECT_EQ(verify(*pk, hexField(t, "msg"), hexField(t, "ctx"), hexField(t, "sig")), valid);
    }
  }
  EXPECT_EQ(checked, 210u);
}

// ---------------------------------------------------------------------------------------------
// CCTV accumulated key generation and signing

// Runs the accumulated procedure for `iterations` rounds and returns the hex digest.
std::string accumulatedDigest(int iterations) {
  pq::Keccak seeds = pq::Keccak::shake128();
  pq::Keccak acc = pq::Keccak::shake128();
  std::array<uint8_t, kSeedSize> seed;
  for (int i = 0; i < iterations; ++i) {
    seeds.squeeze(seed);
    const PrivateKey sk = PrivateKey::fromSeed(seed);
    acc.absorb(sk.publicKey().bytes());
    const auto sig = signWithRandomness(sk, {}, {}, kZeroRnd);
    if (!sig) return "sign failed: " + sig.error().text();
    acc.absorb(*sig);
    if (!verify(sk.publicKey(), {}, {}, *sig)) return "verify failed at " + std::to_string(i);
  }
  Bytes digest(32);
  acc.squeeze(digest);
  return toHex(digest);
}

TEST(MldsaCctv, Accumulated100) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/cctv/accumulated.json");
  const json j = loadJson(path)["keygen_and_sign"]["expected"]["ML-DSA-65"];
  EXPECT_EQ(accumulatedDigest(100), j["100"].get<std::string>());
}

// About ten seconds of key generation and signing: run when MORVANTILE_SLOW_TESTS is set.
TEST(MldsaCctv, Accumulated10000) {
  MORVANTILE_VECTOR_FILE(path, "ml-dsa-65/cctv/accumulated.json");
  const char* slow = std::getenv("MORVANTILE_SLOW_TESTS");
  if (slow == nullptr || *slow == '\0') GTEST_SKIP() << "set MORVANTILE_SLOW_TESTS=1 to run";
  const json j = loadJson(path)["keygen_and_sign"]["expected"]["ML-DSA-65"];
  EXPECT_EQ(accumulatedDigest(10000), j["10000"].get<std::string>());
}

// ---------------------------------------------------------------------------------------------
// API behaviour

class MldsaApi : public ::testing::Test {
 protected:
  static PrivateKey makeKey(uint8_t fill) {
    std::array<uint8_t, kSeedSize> seed;
    seed.fill(fill);
    return PrivateKey::fromSeed(seed);
  }
  const PrivateKey key_ = makeKey(0x42);
  const Bytes message_ = Bytes{'h', 'e', 'l', 'l', 'o'};
};

TEST_F(MldsaApi, ContextLengths) {
  struct Case {
    size_t length;
    bool accepted;
  };
  for (const Case c :
       {Case{0, true}, Case{1, true}, Case{255, true}, Case{256, false}, Case{1000, false}}) {
    SCOPED_TRACE("context length " + std::to_string(c.length));
    const Bytes ctx(c.length, 0xa5);
    const auto sig = sign(key_, message_, ctx);
    ASSERT_EQ(sig.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(Is(sig.error(), ErrContextTooLong));
      EXPECT_EQ(sig.error().text(), "mldsa: context longer than 255 bytes");
      EXPECT_FALSE(signWithRandomness(key_, message_, ctx, kZeroRnd).has_value());
      continue;
    }
    EXPECT_TRUE(verify(key_.publicKey(), message_, ctx, *sig));
    // The context is bound into the signature.
    Bytes other = ctx;
    other.push_back(0);
    EXPECT_FALSE(verify(key_.publicKey(), message_, other, *sig));
  }
}

TEST_F(MldsaApi, HedgedSigningIsFreshAndDeterministicIsRepeatable) {
  const auto a = sign(key_, message_, {});
  const auto b = sign(key_, message_, {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify(key_.publicKey(), message_, {}, *a));
  EXPECT_TRUE(verify(key_.publicKey(), message_, {}, *b));
  const auto d1 = signWithRandomness(key_, message_, {}, kZeroRnd);
  const auto d2 = signWithRandomness(key_, message_, {}, kZeroRnd);
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(*d1, *d2);
  // External signing equals Sign_internal over 0 ‖ len(ctx) ‖ ctx ‖ M.
  const Bytes ctx{1, 2, 3};
  Bytes framed{0, 3, 1, 2, 3};
  framed.insert(framed.end(), message_.begin(), message_.end());
  const auto external = signWithRandomness(key_, message_, ctx, kZeroRnd);
  const auto internal = signInternal(key_, framed, kZeroRnd);
  ASSERT_TRUE(external && internal);
  EXPECT_EQ(*external, *internal);
  EXPECT_TRUE(verifyInternal(key_.publicKey(), framed, *external));
}

TEST_F(MldsaApi, RejectsWrongKeyMessageAndTamperedSignatures) {
  const auto sig = signWithRandomness(key_, message_, {}, kZeroRnd);
  ASSERT_TRUE(sig);
  const PrivateKey other = makeKey(0x43);
  EXPECT_FALSE(verify(other.publicKey(), message_, {}, *sig));
  EXPECT_FALSE(verify(key_.publicKey(), Bytes{'h', 'e', 'l', 'l', 'p'}, {}, *sig));

  struct Tamper {
    const char* what;
    size_t offset;
  };
  // Offsets: c̃ at 0, z from 48, hint positions from 3248, hint counts from 3303.
  for (const Tamper t : {Tamper{"challenge", 0}, Tamper{"challenge end", 47}, Tamper{"z", 48},
                         Tamper{"z end", 3247}, Tamper{"hint position", 3248},
                         Tamper{"hint count", 3303}, Tamper{"last hint count", 3308}}) {
    SCOPED_TRACE(t.what);
    for (uint8_t bit : {0x01, 0x80}) {
      Signature bad = *sig;
      bad[t.offset] ^= bit;
      EXPECT_FALSE(verify(key_.publicKey(), message_, {}, bad));
    }
  }
  Bytes longer(sig->begin(), sig->end());
  longer.push_back(0);
  EXPECT_FALSE(verify(key_.publicKey(), message_, {}, longer));
  EXPECT_FALSE(verify(key_.publicKey(), message_, {}, std::span(*sig).first(kSignatureSize - 1)));
  EXPECT_FALSE(verify(key_.publicKey(), message_, {}, {}));
}

TEST_F(MldsaApi, PublicKeyParsing) {
  const Bytes good = toBytes(key_.publicKey().bytes());
  const auto pk = PublicKey::parse(good);
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, key_.publicKey());
  for (size_t length : {size_t{0}, kPublicKeySize - 1, kPublicKeySize + 1}) {
    Bytes b = good;
    b.resize(length);
    const auto bad = PublicKey::parse(b);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrInvalidKey));
  }
}

TEST_F(MldsaApi, ExpandedKeyRoundTripAndConsistencyChecks) {
  const Bytes expanded = toBytes(key_.expanded());
  const auto again = PrivateKey::fromExpanded(expanded);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->publicKey(), key_.publicKey());

  struct Case {
    const char* what;
    size_t offset;
    uint8_t flip;
  };
  // ρ (another matrix), tr, s1 and s2 nibbles of 0xF (out of range), t0.
  for (const Case c : {Case{"rho", 0, 0x01}, Case{"tr", 64, 0x01}, Case{"s1", 128, 0xff},
                       Case{"s2", 128 + 640, 0xff}, Case{"t0", 4031, 0x01}}) {
    SCOPED_TRACE(c.what);
    Bytes bad = expanded;
    bad[c.offset] ^= c.flip;
    const auto key = PrivateKey::fromExpanded(bad);
    ASSERT_FALSE(key);
    EXPECT_TRUE(Is(key.error(), ErrInvalidPrivateKey)) << key.error().text();
  }
  for (size_t length : {size_t{0}, kPrivateKeySize - 1, kPrivateKeySize + 1}) {
    Bytes b = expanded;
    b.resize(length);
    EXPECT_FALSE(PrivateKey::fromExpanded(b));
  }
}

TEST_F(MldsaApi, MovedFromKeyIsWiped) {
  PrivateKey moved = makeKey(0x44);
  const Bytes before = toBytes(moved.expanded());
  PrivateKey target = std::move(moved);
  EXPECT_EQ(toBytes(target.expanded()), before);
  const Bytes zeros(kPrivateKeySize, 0);
  EXPECT_EQ(toBytes(moved.expanded()), zeros);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace morvantile::crypt::mldsa
