// Signing and verifying messages read in pieces, against the one-shot operations: the same
// Ed25519 signatures, the same ML-DSA signatures from μ, the same verdict for every published
// Ed25519 edge case and for public keys outside the prime-order subgroup, and the same hybrid
// errors.
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "crypt/ed25519_stream.h"
#include "crypt/identity_keys.h"
#include "crypt/pq/mldsa.h"
#include "crypt/sign.h"
#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;
using Json = nlohmann::json;

// Reads a hex-encoded field from a vector entry. A missing field makes at() throw, and gtest
// reports that as a failure of the running test.
Bytes hexField(const Json& obj, const char* name) {
  return morvantile::testing::fromHex(obj.at(name).get<std::string>());
}

// Feeds `message` to `feed` in pseudo-random pieces (empty ones included).
template <typename Feed>
void inPieces(std::span<const uint8_t> message, uint32_t seed, Feed&& feed) {
  // The seed fixes where the pieces break, so a failing split can be repeated. Callers pass
  // different seeds so that passes over the same message are split differently.
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < message.size()) {
    // Each piece is 0 to 300 bytes, clipped to what remains. A zero draw feeds an empty span and
    // leaves `at` where it was, so empty updates are exercised too. The loop ends only once every
    // byte has been fed. An empty message feeds nothing.
    const size_t n =
        std::min(message.size() - at, std::uniform_int_distribution<size_t>(0, 300)(rng));
    feed(message.subspan(at, n));
    at += n;
  }
}

std::array<uint8_t, 64> streamSign(const SecretArray<64>& key, std::span<const uint8_t> m,
                                   uint32_t seed) {
  // Ed25519 reads the message twice. The first pass derives the nonce r from the secret half of
  // the key and the message. After R is known, the second pass hashes R, the public key and the
  // message into the challenge. So the signer needs the whole message in nonceUpdate, then
  // beginChallenge, then the whole message again in challengeUpdate.
  Ed25519StreamSigner signer(key);
  inPieces(m, seed, [&](auto p) { signer.nonceUpdate(p); });
  signer.beginChallenge();
  // seed + 1 splits the second pass differently from the first, so a signer that mixed up state
  // between the passes would show.
  inPieces(m, seed + 1, [&](auto p) { signer.challengeUpdate(p); });
  return signer.final();
}

bool streamVerify(std::span<const uint8_t, 32> pk, std::span<const uint8_t> m,
                  std::span<const uint8_t> sig, uint32_t seed) {
  // The signature is handed over before the message, so R and the key can be hashed first and the
  // message streamed after; verify() gives the verdict once the message is complete.
  Ed25519StreamVerifier verifier(pk, sig);
  inPieces(m, seed, [&](auto p) { verifier.update(p); });
  return verifier.verify();
}

TEST(Ed25519Stream, SignsAsTheOneShotSignature) {
  std::mt19937 rng(3);
  // 63, 64, 127 and 128 sit around SHA-512's 128-byte block, and 70000 spans many blocks, so data
  // buffered across piece and block edges is exercised. The key seeds come from a fixed-seed
  // generator, so every run uses the same keys.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{127}, size_t{128},
                      size_t{1000}, size_t{70000}}) {
    std::array<uint8_t, 32> seed{};
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    const Ed25519KeyPair pair = ed25519FromSeed(seed);
    const Bytes m = pattern(size, static_cast<uint32_t>(size));
    const auto want = ed25519Sign(pair.privateKey, m);
    // Ed25519 signing is deterministic, so the streamed signature must equal the one-shot
    // signature byte for byte. The stream verifier must then accept it under yet another split.
    EXPECT_EQ(streamSign(pair.privateKey, m, 9), want) << size;
    EXPECT_TRUE(streamVerify(pair.publicKey, m, want, 5));
  }
}

// Every published edge case gets ed25519Verify's verdict.
TEST(Ed25519Stream, VerdictsOfThePublishedVectors) {
  // Counts every vector checked, so a vector file that is empty or cut short fails the final count
  // instead of passing without checking anything.
  size_t checked = 0;
  {
    MORVANTILE_VECTOR_FILE(path, "ed25519/wycheproof/ed25519_test.json");
    const Json doc = Json::parse(morvantile::testing::readText(path));
    for (const Json& group : doc.at("testGroups")) {
      const Bytes pk =
          morvantile::testing::fromHex(group.at("publicKey").at("pk").get<std::string>());
      ASSERT_EQ(pk.size(), 32u);
      const std::span<const uint8_t, 32> key(pk.data(), 32);
      for (const Json& t : group.at("tests")) {
        const Bytes msg = hexField(t, "msg"), sig = hexField(t, "sig");
        // Only agreement with ed25519Verify is checked, not each vector's own expected result, so
        // the stream verifier must reproduce the one-shot verdict on every edge case.
        EXPECT_EQ(streamVerify(key, msg, sig, 1), ed25519Verify(key, msg, sig)) << t.at("tcId");
        ++checked;
      }
    }
  }
  {
    MORVANTILE_VECTOR_FILE(path, "ed25519/cctv/ed25519vectors.json");
    const Json doc = Json::parse(morvantile::testing::readText(path));
    for (const Json& t : doc) {
      const Bytes key = hexField(t, "key"), sig = hexField(t, "sig");
      const std::string text = t.at("msg").get<std::string>();
      // Messages in this file are given as text, and the string's bytes are signed as they are.
      const Bytes msg(text.begin(), text.end());
      const std::span<const uint8_t, 32> pk(key.data(), 32);
      EXPECT_EQ(streamVerify(pk, msg, sig, 2), ed25519Verify(pk, msg, sig)) << t.at("number");
      ++checked;
    }
  }
  // 151 and 914 are the entry counts of the two vector files as these loops read them.
  EXPECT_EQ(checked, 151u + 914u);
}

// Public keys with a component of small order (accepted or refused by the cofactorless
// equation depending on the challenge), damaged signatures and small-order R: the same verdict.
TEST(Ed25519Stream, VerdictsForMixedOrderKeysAndDamage) {
  // libsodium must be initialised before its point, scalar and hash functions are called.
  ensureSodium();
  // A point of order 8: y from the published small-order list, decoded by the library.
  const Bytes order8 = morvantile::testing::fromHex(
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  size_t accepted = 0, refused = 0;
  for (uint32_t round = 0; round < 64; ++round) {
    std::array<uint8_t, 32> scalar{};
    crypto_core_ed25519_scalar_random(scalar.data());
    std::array<uint8_t, 32> a{}, mixed{};
    // a = scalar·B lies in the prime-order subgroup. Adding the order-8 point T gives a key with a
    // small-order component, which is_valid_point then refuses.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(a.data(), scalar.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), a.data(), order8.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
    const Bytes m = pattern(100 + round, round);
    // A signature by the scalar of `a`, made under the mixed key's bytes: it satisfies the
    // equation exactly when the challenge is a multiple of 8.
    std::array<uint8_t, 32> r{}, rPoint{}, k{}, product{};
    // S = k·scalar + r, with k the hash of R, the mixed key's bytes and m, reduced mod L. The
    // verifier checks S·B = R + k·mixed = R + k·a + k·T. Since T has order 8, k·T vanishes only
    // when k is a multiple of 8.
    crypto_core_ed25519_scalar_random(r.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(rPoint.data(), r.data()), 0);
    std::array<uint8_t, 64> digest{};
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    crypto_hash_sha512_update(&h, rPoint.data(), 32);
    crypto_hash_sha512_update(&h, mixed.data(), 32);
    crypto_hash_sha512_update(&h, m.data(), m.size());
    crypto_hash_sha512_final(&h, digest.data());
    crypto_core_ed25519_scalar_reduce(k.data(), digest.data());
    crypto_core_ed25519_scalar_mul(product.data(), k.data(), scalar.data());
    Bytes sig(rPoint.begin(), rPoint.end());
    sig.resize(64);
    crypto_core_ed25519_scalar_add(sig.data() + 32, product.data(), r.data());
    // The expected verdict is whatever the one-shot gives, so the test pins agreement rather than
    // either answer.
    const bool want = ed25519Verify(mixed, m, sig);
    EXPECT_EQ(streamVerify(mixed, m, sig, round), want) << round;
    (want ? accepted : refused)++;
    // The same signature under the honest key, then damaged in R, in S and in the message.
    for (int damage = 0; damage < 4; ++damage) {
      Bytes s = sig;
      Bytes msg = m;
      // round % 32 flips a bit inside R. 32 + round % 31 stays within bytes 32 to 62 of S. The
      // message index wraps over its 100 + round bytes.
      if (damage == 1) s[round % 32] ^= 1;
      if (damage == 2) s[32 + round % 31] ^= 0x10;
      if (damage == 3) msg[round % msg.size()] ^= 2;
      EXPECT_EQ(streamVerify(a, msg, s, round), ed25519Verify(a, msg, s)) << round << " " << damage;
    }
    // R replaced by a point of small order, S by one at or above the order.
    Bytes smallR = sig;
    // The first 32 bytes, R, become the order-8 point's encoding.
    std::copy(order8.begin(), order8.end(), smallR.begin());
    EXPECT_EQ(streamVerify(a, m, smallR, 1), ed25519Verify(a, m, smallR));
    Bytes bigS = sig;
    // Sets a high bit in the last byte of S, the most significant byte of the little-endian
    // scalar.
    bigS[63] |= 0x10;
    EXPECT_EQ(streamVerify(a, m, bigS, 1), ed25519Verify(a, m, bigS));
  }
  // Both verdicts occur for the mixed keys (each with probability 1/8 and 7/8).
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(MlDsaStream, SignsAndVerifiesFromMu) {
  const PrivateKeys& keys = identityA().keys();
  // The same context string that prefixes the hybrid signed message in sign_test.
  const auto context = bytesOf("morvantile/v1 payload signature");
  std::array<uint8_t, 32> rnd{};
  // Fixed randomness makes the hedged signature repeatable, so the μ path and the whole-message
  // path can be compared byte for byte.
  rnd[0] = 7;
  // 135, 136 and 137 sit around SHAKE256's 136-byte rate, which is used to compute μ.
  for (size_t size : {size_t{0}, size_t{135}, size_t{136}, size_t{137}, size_t{5000}}) {
    const Bytes m = pattern(size, 4);
    // μ is hashed from the public key's hash, then the context, then the message fed in pieces.
    // final() yields μ for signMuWithRandomness and verifyMu.
    auto hasher = mldsa::MessageHasher::New(keys.mldsa.publicKey().hash(), context);
    ASSERT_TRUE(hasher);
    inPieces(m, 8, [&](auto p) { hasher->update(p); });
    const auto mu = hasher->final();
    auto fromMu = mldsa::signMuWithRandomness(keys.mldsa, mu, rnd);
    auto whole = mldsa::signWithRandomness(keys.mldsa, m, context, rnd);
    ASSERT_TRUE(fromMu && whole);
    EXPECT_EQ(*fromMu, *whole) << size;
    EXPECT_TRUE(mldsa::verifyMu(keys.mldsa.publicKey(), mu, *whole));
    auto bad = *whole;
    // One flipped byte must be refused, which shows verifyMu is not accepting every signature.
    bad[100] ^= 1;
    EXPECT_FALSE(mldsa::verifyMu(keys.mldsa.publicKey(), mu, bad));
  }
  // 256 bytes is past ML-DSA's 255-byte context limit, so New returns no hasher.
  const Bytes longContext(256, 1);
  EXPECT_FALSE(mldsa::MessageHasher::New(keys.mldsa.publicKey().hash(), longContext));
}

SignatureBlock streamHybridSign(std::span<const uint8_t> m, const PrivateIdentity& signer,
                                const Fingerprint& recipient) {
  auto s = SignStream::New(&signer, recipient);
  EXPECT_TRUE(s);
  // The hybrid stream takes the message three times: for the Ed25519 nonce, for ML-DSA's μ, and,
  // after beginSecond, for the Ed25519 challenge. Each pass gets its own seed and so its own
  // split.
  inPieces(m, 1, [&](auto p) { (*s)->firstEd25519(p); });
  inPieces(m, 2, [&](auto p) { (*s)->firstMlDsa(p); });
  EXPECT_TRUE((*s)->beginSecond());
  inPieces(m, 3, [&](auto p) { (*s)->second(p); });
  return (*s)->finish();
}

Status streamHybridVerify(std::span<const uint8_t> m, const PublicIdentity& signer,
                          const Fingerprint& recipient, std::span<const uint8_t> block) {
  // The block is given up front, and finish() reports the verdict for both halves.
  VerifyStream v(signer, recipient, block);
  inPieces(m, 4, [&](auto p) { v.update(p); });
  return v.finish();
}

TEST(HybridStream, BlocksAndVerdictsOfSignAndVerify) {
  const Fingerprint recipient = identityB().Public().Fingerprint();
  // An all-zero fingerprint, different from the recipient the message was signed for.
  const Fingerprint zeros{};
  const Bytes m = pattern(20000, 6);
  const SignatureBlock streamed = streamHybridSign(m, identityA(), recipient);
  auto whole = Sign(m, &identityA(), recipient);
  ASSERT_TRUE(whole);
  // Ed25519 is deterministic: the first half is the same; the ML-DSA half is hedged.
  EXPECT_TRUE(std::equal(streamed.begin(), streamed.begin() + 64, whole->begin()));
  EXPECT_TRUE(Verify(m, identityA().Public(), recipient, streamed));

  Bytes otherMessage = m;
  otherMessage[19999] ^= 1;
  Bytes damagedDsa(whole->begin(), whole->end());
  // Byte 3000 lies past the 64-byte Ed25519 half, so only the ML-DSA signature is damaged.
  damagedDsa[3000] ^= 1;
  Bytes shortBlock(whole->begin(), whole->end() - 1);
  struct Case {
    const char* name;
    std::span<const uint8_t> message;
    const PublicIdentity* signer;
    const Fingerprint* recipient;
    std::span<const uint8_t> block;
  };
  const Case cases[] = {
      {"good", m, &identityA().Public(), &recipient, *whole},
      {"streamed", m, &identityA().Public(), &recipient, streamed},
      {"other message", otherMessage, &identityA().Public(), &recipient, *whole},
      {"other recipient", m, &identityA().Public(), &zeros, *whole},
      {"other signer", m, &identityB().Public(), &recipient, *whole},
      {"ML-DSA half", m, &identityA().Public(), &recipient, damagedDsa},
      {"short block", m, &identityA().Public(), &recipient, shortBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status want = Verify(c.message, *c.signer, *c.recipient, c.block);
    const Status got = streamHybridVerify(c.message, *c.signer, *c.recipient, c.block);
    // For each case the stream verifier must match Verify's success or failure. On failure it must
    // give the identical error text, of kind ErrBadSignature.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().text(), want.error().text());
      EXPECT_TRUE(Is(got.error(), ErrBadSignature));
    }
  }
  // A null signer is refused when the stream is created, with the same text as Sign gives in
  // sign_test.
  auto none = SignStream::New(nullptr, recipient);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "crypt: signing needs a private identity");
}

}  // namespace
}  // namespace morvantile::crypt
