// Identity locking over real locked tokens.
#include "crypt/keyfile.h"

#include <gtest/gtest.h>

#include <string>

#include "crypt/stream.h"
#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;

const std::string& lockedA() {
  static const std::string token = *LockIdentity(&identityA(), bytesOf("hunter2"), kFastKdf);
  return token;
}

TEST(KeyfileTest, LockAndUnlock) {
  const std::string& token = lockedA();
  EXPECT_EQ(token.rfind("morvantile-locked-v1:", 0), 0u);
  EXPECT_EQ(token.size(), 436u);  // the length does not depend on the Argon2id costs
  auto id = UnlockIdentity(token, bytesOf("hunter2"));
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(id->Public() == identityA().Public());
  auto spaced = UnlockIdentity("\n  " + token + "\r\n", bytesOf("hunter2"));
  ASSERT_TRUE(spaced) << spaced.error().text();
}

TEST(KeyfileTest, IsLockedIdentity) {
  EXPECT_TRUE(IsLockedIdentity(lockedA()));
  EXPECT_TRUE(IsLockedIdentity(" \t\n" + lockedA()));
  EXPECT_FALSE(IsLockedIdentity(identityA().String().view()));
  EXPECT_FALSE(IsLockedIdentity(""));
  EXPECT_FALSE(IsLockedIdentity(identityA().Public().String()));
}

TEST(KeyfileTest, PrivateTokenUnlocksWithAnyPassphrase) {
  for (std::string_view pass : {"", "anything"}) {
    auto id = UnlockIdentity(identityA().String().view(), bytesOf(pass));
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(id->Public() == identityA().Public());
  }
}

TEST(KeyfileTest, UnlockFailures) {
  // A locked token whose contents are not an identity.
  SealOptions o;
  o.Passphrase = bytesOf("pw");
  o.KDF = kFastKdf;
  const std::string notAnIdentity =
      std::string(kLockedPrefix) + base64Encode(*Seal(bytesOf("  hello  "), o));
  const struct {
    const char* name;
    std::string token;
    std::string pass;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"no passphrase", lockedA(), "", &ErrIdentityLocked,
       "crypt: this identity is protected by a passphrase"},
      {"wrong passphrase", lockedA(), "hunter3", &ErrAuthFailed,
       "crypt: authentication failed: chunk 0"},
      {"bad base64", lockedA() + "=", "hunter2", &ErrMalformedIdentity,
       "crypt: malformed identity: base64: illegal base64 data at input byte 415"},
      {"not an identity", notAnIdentity, "pw", &ErrMalformedIdentity,
       "crypt: the passphrase was accepted but the contents are not an identity: crypt: malformed "
       "identity: expected the \"morvantile-secret-v1:\" prefix"},
      {"public token", identityA().Public().String(), "x", &ErrMalformedIdentity,
       "crypt: malformed identity: expected the \"morvantile-secret-v1:\" prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = UnlockIdentity(c.token, bytesOf(c.pass));
    ASSERT_FALSE(id);
    EXPECT_TRUE(Is(id.error(), *c.kind));
    EXPECT_EQ(id.error().text(), c.text);
  }
}

TEST(KeyfileTest, LockFailures) {
  auto r = LockIdentity(&identityA(), {}, kFastKdf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypt: locking an identity needs a passphrase");
  r = LockIdentity(nullptr, bytesOf("x"), kFastKdf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypt: no identity to lock");
  r = LockIdentity(&identityA(), bytesOf("x"), {17, 64, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "crypt: locking the identity: crypt: Argon2id time 17 exceeds the ceiling of 16 passes");
}

TEST(KeyfileTest, DefaultLockedToken) {
  auto token = LockIdentity(&identityA(), bytesOf("pw"), KDFParams{});
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->size(), 436u);
  auto sealed = decodeToken(*token, kLockedPrefix);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 56u + 4 + 235 + 16);
  auto parsed = ParseHeader(sealed->span());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.argonTime, 3u);
  EXPECT_EQ(parsed->header.argonMemory, 131072u);
  EXPECT_EQ(parsed->header.argonLanes, 4);
  EXPECT_EQ(parsed->header.ChunkSize, 65536u);
}

}  // namespace
}  // namespace morvantile::crypt
