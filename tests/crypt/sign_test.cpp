// Hybrid signatures: the signed message, the block, and every verification check in order.
#include "crypt/sign.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypt/pq/mldsa.h"
#include "crypt/primitives.h"
#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;

// The recipient for tests where the addressee does not matter. In one verification case it is a
// recipient that differs from the one signed for.
const Fingerprint kZeros{};

TEST(SignTest, SignedMessageLayoutAndBothHalves) {
  const PrivateIdentity& id = identityA();
  const Fingerprint& to = identityB().Public().Fingerprint();
  const Bytes message = pattern(1000);
  auto block = Sign(message, &id, to);
  ASSERT_TRUE(block) << block.error().text();
  // 3373 = a 64-byte Ed25519 signature followed by a 3309-byte ML-DSA signature, the offsets used
  // below.
  EXPECT_EQ(block->size(), 3373u);
  ASSERT_TRUE(Verify(message, id.Public(), to, *block));

  // The signed message is the 31-byte context, the signer's 3200-byte public form, and the 32-byte
  // recipient fingerprint, then the message. 31 + 3200 + 32 = 3263.
  const Bytes m = signedMessage(id.Public(), to, message);
  ASSERT_EQ(m.size(), 3263u + message.size());
  EXPECT_EQ(std::string(m.begin(), m.begin() + 31), "morvantile/v1 payload signature");
  EXPECT_TRUE(std::equal(m.begin() + 31, m.begin() + 3231, id.Public().Bytes().begin()));
  EXPECT_TRUE(std::equal(m.begin() + 3231, m.begin() + 3263, to.begin()));
  EXPECT_TRUE(std::equal(m.begin() + 3263, m.end(), message.begin()));
  // Each half checked on its own against the public keys inside the public form.
  const auto pub = id.Public().Bytes();
  // Inside the public form, the Ed25519 key is bytes 1216 to 1247 and the ML-DSA key runs from
  // 1248 to the end. Each half is verified over the whole signed message m, so signer and
  // recipient are bound, not just the message.
  EXPECT_TRUE(ed25519Verify(std::span<const uint8_t, 32>(pub.data() + 1216, 32), m,
                            std::span<const uint8_t>(block->data(), 64)));
  auto dsaKey = mldsa::PublicKey::parse(pub.subspan(1248));
  ASSERT_TRUE(dsaKey);
  // ML-DSA is verified with the same context string that begins m.
  EXPECT_TRUE(mldsa::verify(*dsaKey, m, bytesOf("morvantile/v1 payload signature"),
                            std::span<const uint8_t>(block->data() + 64, 3309)));
}

TEST(SignTest, DeterministicEd25519HedgedMlDsa) {
  const Bytes message = pattern(77);
  auto a = Sign(message, &identityA(), kZeros);
  auto b = Sign(message, &identityA(), kZeros);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::equal(a->begin(), a->begin() + 64, b->begin()));
  // The ML-DSA half differs between the two signatures because its signing draws fresh randomness,
  // while the Ed25519 halves match.
  EXPECT_FALSE(std::equal(a->begin() + 64, a->end(), b->begin() + 64));
}

TEST(SignTest, EmptyMessageSignsAndVerifies) {
  // An empty message still signs, because the signed message carries the context, identity and
  // recipient.
  auto block = Sign({}, &identityA(), kZeros);
  ASSERT_TRUE(block);
  EXPECT_TRUE(Verify({}, identityA().Public(), kZeros, *block));
}

TEST(SignTest, NoSigner) {
  auto block = Sign(bytesOf("m"), nullptr, kZeros);
  ASSERT_FALSE(block);
  EXPECT_EQ(block.error().text(), "crypt: signing needs a private identity");
}

TEST(SignTest, VerificationChecksInOrder) {
  const Bytes message = pattern(300);
  const Fingerprint to = identityB().Public().Fingerprint();
  const SignatureBlock good = *Sign(message, &identityA(), to);
  struct Case {
    const char* name;
    std::function<Status()> verify;
    std::string text;
  };
  // The closure copies message, recipient and block, so each case keeps its own bytes. The signer
  // is held by reference and must outlive the cases, which the identity fixtures do.
  auto with = [&](Bytes msg, Fingerprint recipient, const PublicIdentity& signer, Bytes block) {
    return [=, &signer] { return Verify(msg, signer, recipient, block); };
  };
  const Bytes goodBlock(good.begin(), good.end());
  Bytes changedMessage = message;
  changedMessage[150] ^= 1;
  Fingerprint changedRecipient = to;
  changedRecipient[31] ^= 1;
  Bytes damagedDsa = goodBlock;
  // Offset 64 + 1000 lies inside the ML-DSA half, leaving the Ed25519 half intact.
  damagedDsa[64 + 1000] ^= 1;
  Bytes shortBlock(goodBlock.begin(), goodBlock.end() - 1);
  Bytes longBlock = goodBlock;
  longBlock.push_back(0);
  // A wrong length is reported before any signature is looked at, even a damaged one.
  Bytes shortAndDamaged = shortBlock;
  shortAndDamaged[0] ^= 1;
  // All failures share ErrBadSignature and differ only in text. Message, recipient and signer
  // changes all fail at the Ed25519 half, which is checked first, so ML-DSA is reported only when
  // Ed25519 passes. The length is checked before either half.
  const std::vector<Case> cases = {
      {"message byte", with(changedMessage, to, identityA().Public(), goodBlock),
       "crypt: signature does not verify: Ed25519 half"},
      {"recipient byte", with(message, changedRecipient, identityA().Public(), goodBlock),
       "crypt: signature does not verify: Ed25519 half"},
      {"passphrase zeros instead of the recipient",
       with(message, kZeros, identityA().Public(), goodBlock),
       "crypt: signature does not verify: Ed25519 half"},
      {"another signer", with(message, to, identityB().Public(), goodBlock),
       "crypt: signature does not verify: Ed25519 half"},
      {"ML-DSA half damaged", with(message, to, identityA().Public(), damagedDsa),
       "crypt: signature does not verify: ML-DSA half"},
      {"3372 bytes", with(message, to, identityA().Public(), shortAndDamaged),
       "crypt: signature does not verify: signature block is 3372 bytes, expected 3373"},
      {"3374 bytes", with(message, to, identityA().Public(), longBlock),
       "crypt: signature does not verify: signature block is 3374 bytes, expected 3373"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status st = c.verify();
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrBadSignature));
    EXPECT_EQ(st.error().text(), c.text);
  }
}

}  // namespace
}  // namespace morvantile::crypt
