// Identities: forms, fingerprint, short form, parsers and their checks.
#include "crypt/identity.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "crypt/primitives.h"
#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;

std::string publicTokenOf(const Bytes& form) {
  return std::string(kPublicPrefix) + base64Encode(form);
}
std::string secretTokenOf(const Bytes& form) {
  return std::string(kSecretPrefix) + base64Encode(form);
}

TEST(IdentityTest, FormsAndSizes) {
  const PrivateIdentity& id = identityA();
  const PublicIdentity& pub = id.Public();
  EXPECT_EQ(pub.Bytes().size(), 3200u);
  EXPECT_EQ(pub.Fingerprint(), sha256(pub.Bytes()));
  EXPECT_EQ(pub.String().size(), 4288u);
  EXPECT_EQ(pub.String().rfind("morvantile-public-v1:", 0), 0u);
  EXPECT_EQ(id.String().size(), 235u);
  EXPECT_EQ(id.String().view().rfind("morvantile-secret-v1:", 0), 0u);

  const std::string s = pub.Short();
  EXPECT_TRUE(std::regex_match(s, std::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")))
      << s;
  EXPECT_EQ(s.substr(0, 4), morvantile::testing::toHex(
                                Bytes(pub.Fingerprint().begin(), pub.Fingerprint().begin() + 2)));
  EXPECT_FALSE(identityA().Public() == identityB().Public());
  EXPECT_NE(identityA().Public().Short(), identityB().Public().Short());
}

TEST(IdentityTest, PublicFormLayout) {
  const PrivateIdentity& id = identityA();
  const auto b = id.Public().Bytes();
  const auto priv = id.Bytes();
  // X25519: the public key of the stored scalar.
  auto x = ecdhX25519PrivateKey(std::span<const uint8_t>(priv.data(), 32));
  ASSERT_TRUE(x);
  EXPECT_TRUE(std::equal(x->publicKey.begin(), x->publicKey.end(), b.begin()));
  // Ed25519: the public key of the stored seed.
  const Ed25519KeyPair ed = ed25519FromSeed(std::span<const uint8_t, 32>(priv.data() + 96, 32));
  EXPECT_TRUE(std::equal(ed.publicKey.begin(), ed.publicKey.end(), b.begin() + 1216));
}

TEST(IdentityTest, TextRoundTrips) {
  const PrivateIdentity& id = identityA();
  auto pub = ParsePublicIdentity(id.Public().String());
  ASSERT_TRUE(pub) << pub.error().text();
  EXPECT_TRUE(std::ranges::equal(pub->Bytes(), id.Public().Bytes()));
  EXPECT_EQ(pub->Fingerprint(), id.Public().Fingerprint());
  EXPECT_EQ(pub->Short(), id.Public().Short());

  auto priv = ParsePrivateIdentity(id.String().view());
  ASSERT_TRUE(priv) << priv.error().text();
  EXPECT_TRUE(priv->Public() == id.Public());
  EXPECT_TRUE(std::ranges::equal(priv->Bytes().span(), id.Bytes().span()));

  const PrivateIdentity copy = id.clone();
  EXPECT_TRUE(copy.Public() == id.Public());

  auto fromBytes = ParsePublicIdentityBytes(id.Public().Bytes());
  ASSERT_TRUE(fromBytes);
  EXPECT_TRUE(*fromBytes == id.Public());
}

TEST(IdentityTest, WhiteSpaceAndLineBreaksAreAccepted) {
  const std::string token = identityA().Public().String();
  std::string split = token.substr(0, 21);
  for (size_t i = 21; i < token.size(); i += 64)
    split += token.substr(i, 64) + (i % 128 ? "\r\n" : "\n");
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  for (const std::string& text : {"  " + token + "\n", "\t" + split, nbsp + token + ideographic}) {
    auto pub = ParsePublicIdentity(text);
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_TRUE(*pub == identityA().Public());
  }
  const std::string secret(identityA().String().view());
  auto priv =
      ParsePrivateIdentity("\n " + secret.substr(0, 100) + "\n" + secret.substr(100) + " \n");
  ASSERT_TRUE(priv) << priv.error().text();
  EXPECT_TRUE(priv->Public() == identityA().Public());
}

TEST(IdentityTest, ParserChecks) {
  const Bytes pub(identityA().Public().Bytes().begin(), identityA().Public().Bytes().end());
  const std::string pubToken = identityA().Public().String();
  const std::string secret(identityA().String().view());
  Bytes unreduced = pub;
  unreduced[32] = 0xFF;  // the first 12-bit coefficient becomes 0x?FF ≥ 3329
  unreduced[33] |= 0x0F;
  const auto privArray = identityA().Bytes();
  const Bytes privForm(privArray.data(), privArray.data() + 160);

  const struct {
    const char* name;
    std::function<Result<PublicIdentity>()> parsePublic;  // or
    std::function<Result<PrivateIdentity>()> parsePrivate;
    std::string text;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {"padding", [&] { return ParsePublicIdentity(pubToken + "="); }, nullptr,
       "crypt: malformed identity: base64: illegal base64 data at input byte 4267"},
      {"plus sign",
       [&] {
         std::string t = pubToken;
         t[30] = '+';
         return ParsePublicIdentity(t);
       },
       nullptr, "crypt: malformed identity: base64: illegal base64 data at input byte 9"},
      {"slash", nullptr,
       [&] {
         std::string t = secret;
         t[25] = '/';
         return ParsePrivateIdentity(t);
       },
       "crypt: malformed identity: base64: illegal base64 data at input byte 4"},
      {"public token as private", nullptr, [&] { return ParsePrivateIdentity(pubToken); },
       "crypt: malformed identity: expected the \"morvantile-secret-v1:\" prefix"},
      {"secret token as public", [&] { return ParsePublicIdentity(secret); }, nullptr,
       "crypt: malformed identity: expected the \"morvantile-public-v1:\" prefix"},
      {"empty", [&] { return ParsePublicIdentity(""); }, nullptr,
       "crypt: malformed identity: expected the \"morvantile-public-v1:\" prefix"},
      {"malformed UTF-8 is not white space",
       [&] { return ParsePublicIdentity("\xC2 " + pubToken); }, nullptr,
       "crypt: malformed identity: expected the \"morvantile-public-v1:\" prefix"},
      {"3199 bytes",
       [&] { return ParsePublicIdentity(publicTokenOf(Bytes(pub.begin(), pub.end() - 1))); },
       nullptr, "crypt: malformed identity: public identity is 3199 bytes, expected 3200"},
      {"3201 bytes",
       [&] {
         Bytes longer = pub;
         longer.push_back(0);
         return ParsePublicIdentityBytes(longer);
       },
       nullptr, "crypt: malformed identity: public identity is 3201 bytes, expected 3200"},
      {"unreduced ML-KEM key", [&] { return ParsePublicIdentity(publicTokenOf(unreduced)); },
       nullptr, "crypt: malformed identity: ML-KEM component: mlkem: invalid encapsulation key…"},
      {"159-byte private form", nullptr,
       [&] {
         return ParsePrivateIdentity(secretTokenOf(Bytes(privForm.begin(), privForm.end() - 1)));
       },
       "crypt: malformed identity: private identity is 159 bytes, expected 160"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.parsePublic ? c.parsePublic().error() : c.parsePrivate().error();
    EXPECT_TRUE(Is(err, ErrMalformedIdentity));
    const std::string ellipsis = "…";
    if (c.text.ends_with(ellipsis)) {
      EXPECT_EQ(err.text().rfind(c.text.substr(0, c.text.size() - ellipsis.size()), 0), 0u)
          << err.text();
    } else {
      EXPECT_EQ(err.text(), c.text);
    }
  }
}

TEST(IdentityTest, AnyThirtyTwoBytesAreAnEd25519Component) {
  Bytes pub(identityA().Public().Bytes().begin(), identityA().Public().Bytes().end());
  for (uint8_t fill : {0x00, 0xFF}) {
    std::fill(pub.begin() + 1216, pub.begin() + 1248, fill);
    EXPECT_TRUE(ParsePublicIdentityBytes(pub));
  }
}

TEST(IdentityTest, Base64Encoding) {
  EXPECT_EQ(base64Encode(bytesOf("")), "");
  EXPECT_EQ(base64Encode(bytesOf("f")), "Zg");
  EXPECT_EQ(base64Encode(bytesOf("fo")), "Zm8");
  EXPECT_EQ(base64Encode(bytesOf("foo")), "Zm9v");
  EXPECT_EQ(base64Encode(Bytes{0xFB, 0xFF}), "-_8");
  for (std::string_view token : {"p:Zg", "p:Zm8", "p:Zm9v", "p:-_8"}) {
    auto decoded = decodeToken(token, "p:");
    ASSERT_TRUE(decoded) << token;
    EXPECT_EQ(base64Encode(decoded->span()), token.substr(2));
  }
  auto lone = decodeToken("p:Zm9vZ", "p:");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().text(),
            "crypt: malformed identity: base64: illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace morvantile::crypt
