// The container header (byte format, parse checks in order) and key establishment.
#include "crypt/header.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypt/primitives.h"
#include "crypt/stream.h"
#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;

Header passphraseHeader() {
  Header h;
  h.Mode = ModePassphrase;
  h.ChunkSize = 65536;
  h.noncePrefix = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  h.argonSalt.fill(0x5A);
  h.argonTime = 3;
  h.argonMemory = 131072;
  h.argonLanes = 4;
  return h;
}

Bytes marshal(const Header& h) {
  auto b = h.MarshalBinary();
  EXPECT_TRUE(b) << b.error().text();
  return b ? *b : Bytes{};
}

// A real hybrid container header, with its chunk stream behind it.
Bytes hybridContainer() {
  SealOptions opts;
  opts.Recipient = identityA().Public();
  return *Seal(bytesOf("hello"), opts);
}

TEST(HeaderTest, MarshalLayoutAndSize) {
  const Header h = passphraseHeader();
  EXPECT_EQ(h.Size(), 56u);
  const Bytes b = marshal(h);
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 12), (Bytes{'M', 'V', 'T', '1', 1, 1, 1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(b[12], 1);
  EXPECT_EQ(b[30], 19);
  EXPECT_EQ(b[31], 0x5A);
  EXPECT_EQ(readU32(b, 47), 3u);
  EXPECT_EQ(readU32(b, 51), 131072u);
  EXPECT_EQ(b[55], 4);

  Header hy;
  hy.Mode = ModeHybrid;
  EXPECT_EQ(hy.Size(), 1183u);
  hy.Mode = Mode{3};
  EXPECT_EQ(hy.Size(), 0u);
}

TEST(HeaderTest, MarshalRefusesUnknownModeAndWrongCiphertext) {
  Header h = passphraseHeader();
  h.Mode = Mode{3};
  auto r = h.MarshalBinary();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnsupportedContainer));
  EXPECT_EQ(r.error().text(), "crypt: unsupported container: unknown mode 3");

  h.Mode = ModeHybrid;
  h.kemCipher = Bytes(1087);
  r = h.MarshalBinary();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypt: internal header size mismatch: built 1182, expected 1183");
}

struct ParseFailure {
  const char* name;
  std::function<Bytes()> input;
  const ErrorKind* kind;
  std::string text;
};

Bytes mutated(const Header& h, const std::function<void(Bytes&)>& change) {
  Bytes b = marshal(h);
  change(b);
  return b;
}

Bytes withCosts(uint32_t time, uint32_t memory, uint8_t lanes) {
  Header h = passphraseHeader();
  h.argonTime = time;
  h.argonMemory = memory;
  h.argonLanes = lanes;
  return marshal(h);
}

TEST(HeaderTest, ParseChecksInOrder) {
  const Header base = passphraseHeader();
  const Bytes good = marshal(base);
  const std::vector<ParseFailure> cases = {
      {"empty", [] { return Bytes{}; }, &ErrMalformedHeader,
       "crypt: malformed header: 0 bytes is shorter than the common prefix"},
      {"30 bytes", [&] { return Bytes(good.begin(), good.begin() + 30); }, &ErrMalformedHeader,
       "crypt: malformed header: 30 bytes is shorter than the common prefix"},
      {"bad magic", [&] { return mutated(base, [](Bytes& b) { b[3] = '2'; }); },
       &ErrMalformedHeader, "crypt: malformed header: bad magic"},
      {"version before flags, suite and mode",
       [&] {
         return mutated(base, [](Bytes& b) {
           b[4] = 2;
           b[5] = 9;
           b[6] = 9;
           b[7] = 9;
         });
       },
       &ErrUnsupportedContainer,
       "crypt: unsupported container: format version 2, this build reads 1"},
      {"flags before suite",
       [&] {
         return mutated(base, [](Bytes& b) {
           b[7] = 0x80;
           b[6] = 2;
         });
       },
       &ErrUnsupportedContainer,
       "crypt: unsupported container: reserved flags byte is 0x80, expected 0"},
      {"suite", [&] { return mutated(base, [](Bytes& b) { b[6] = 2; }); }, &ErrUnsupportedContainer,
       "crypt: unsupported container: cipher suite 2"},
      {"chunk size below", [&] { return mutated(base, [](Bytes& b) { writeU32(b, 8, 1023); }); },
       &ErrMalformedHeader, "crypt: malformed header: chunk size 1023 is outside [1024, 16777216]"},
      {"chunk size above",
       [&] { return mutated(base, [](Bytes& b) { writeU32(b, 8, 16777217); }); },
       &ErrMalformedHeader,
       "crypt: malformed header: chunk size 16777217 is outside [1024, 16777216]"},
      {"truncated passphrase header", [&] { return Bytes(good.begin(), good.begin() + 31); },
       &ErrMalformedHeader, "crypt: malformed header: truncated passphrase header"},
      {"truncated hybrid header",
       [&] {
         Bytes b(good.begin(), good.begin() + 31);
         b[5] = 2;
         return b;
       },
       &ErrMalformedHeader, "crypt: malformed header: truncated hybrid header"},
      {"passes 0 before other costs", [] { return withCosts(0, 1, 4); }, &ErrMalformedHeader,
       "crypt: malformed header: Argon2id time and lanes must be non-zero"},
      {"lanes 0", [] { return withCosts(3, 4000000, 0); }, &ErrMalformedHeader,
       "crypt: malformed header: Argon2id time and lanes must be non-zero"},
      {"passes 17", [] { return withCosts(17, 4000000, 4); }, &ErrMalformedHeader,
       "crypt: malformed header: header asks for 17 Argon2id passes, refusing above 16"},
      {"memory below the per-lane minimum", [] { return withCosts(3, 31, 4); }, &ErrMalformedHeader,
       "crypt: malformed header: Argon2id memory 31 KiB is below the 32 KiB minimum for 4 lanes"},
      {"memory above the ceiling", [] { return withCosts(3, 2097153, 4); }, &ErrMalformedHeader,
       "crypt: malformed header: header asks for 2097153 KiB of Argon2id memory, refusing above "
       "2097152 KiB"},
      {"mode 3", [&] { return mutated(base, [](Bytes& b) { b[5] = 3; }); },
       &ErrUnsupportedContainer, "crypt: unsupported container: mode 3"},
  };
  for (const ParseFailure& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseHeader(c.input());
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(Is(parsed.error(), *c.kind));
    EXPECT_EQ(parsed.error().text(), c.text);
  }
}

TEST(HeaderTest, AcceptedInputsReproduceTheirBytes) {
  const Header base = passphraseHeader();
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"chunk size 1024", mutated(base, [](Bytes& b) { writeU32(b, 8, 1024); })},
      {"chunk size 16777216", mutated(base, [](Bytes& b) { writeU32(b, 8, 16777216); })},
      {"passes 16", withCosts(16, 64, 1)},
      {"memory at the ceiling", withCosts(1, 2097152, 1)},
      {"4 lanes, 32 KiB", withCosts(1, 32, 4)},
      {"255 lanes", withCosts(1, 8 * 255, 255)},
      {"hybrid container", hybridContainer()},
  };
  for (auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    const size_t expected = input[5] == 1 ? 56 : 1183;
    Bytes withTail = input;
    withTail.insert(withTail.end(), {0xDE, 0xAD});  // bytes after the header are not looked at
    auto parsed = ParseHeader(withTail);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->consumed, expected);
    EXPECT_EQ(marshal(parsed->header), Bytes(withTail.begin(), withTail.begin() + expected));
  }
}

TEST(HeaderTest, ParsedHeaderOwnsItsFields) {
  Bytes input = hybridContainer();
  auto parsed = ParseHeader(input);
  ASSERT_TRUE(parsed);
  const Bytes before = marshal(parsed->header);
  std::fill(input.begin(), input.end(), 0);
  EXPECT_EQ(marshal(parsed->header), before);
  EXPECT_EQ(parsed->header.recipient, identityA().Public().Fingerprint());
}

TEST(KdfTest, WithDefaults) {
  const KDFParams d = KDFParams{}.withDefaults();
  EXPECT_EQ(d.Time, 3u);
  EXPECT_EQ(d.Memory, 131072u);
  EXPECT_EQ(d.Lanes, 4);
  const KDFParams kept = KDFParams{2, 0, 1}.withDefaults();
  EXPECT_EQ(kept.Time, 2u);
  EXPECT_EQ(kept.Memory, 131072u);
  EXPECT_EQ(kept.Lanes, 1);
}

TEST(KdfTest, SealingCeilingsInOrder) {
  const struct {
    KDFParams kdf;
    std::string text;
  } cases[] = {
      {{17, 2097153, 1}, "crypt: Argon2id memory 2097153 KiB exceeds the 2097152 KiB ceiling"},
      {{17, 2097152, 1}, "crypt: Argon2id time 17 exceeds the ceiling of 16 passes"},
      {{17, 64, 1}, "crypt: Argon2id time 17 exceeds the ceiling of 16 passes"},
      {{1, 16, 4}, "crypt: Argon2id memory 16 KiB is below the 32 KiB minimum for 4 lanes"},
  };
  for (const auto& c : cases) {
    auto made = newPassphraseHeader(bytesOf("pass"), 65536, c.kdf);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), c.text);
  }
}

TEST(KdfTest, DefaultsAreStored) {
  auto made = newPassphraseHeader(bytesOf("pass"), 65536, KDFParams{});
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->header.argonTime, 3u);
  EXPECT_EQ(made->header.argonMemory, 131072u);
  EXPECT_EQ(made->header.argonLanes, 4);
  EXPECT_EQ(made->header.ChunkSize, 65536u);
}

std::string keyHex(const MasterKey& k) {
  return morvantile::testing::toHex(Bytes(k.data(), k.data() + 32));
}

TEST(KeyEstablishmentTest, PassphraseKeyDependsOnEveryInput) {
  Header h = passphraseHeader();
  h.argonTime = 1;
  h.argonMemory = 64;
  h.argonLanes = 2;
  const std::string base = keyHex(*h.passphraseMasterKey(bytesOf("correct horse")));
  EXPECT_EQ(keyHex(*h.passphraseMasterKey(bytesOf("correct horse"))), base);
  // Independently computed: Argon2id with no secret and no associated data.
  Bytes direct(32);
  ASSERT_TRUE(argon2id(bytesOf("correct horse"), h.argonSalt, {1, 64, 2}, direct));
  EXPECT_EQ(morvantile::testing::toHex(direct), base);

  const std::vector<std::pair<const char*, std::function<void(Header&, std::string&)>>> changes = {
      {"salt bit", [](Header& x, std::string&) { x.argonSalt[7] ^= 1; }},
      {"passphrase bit", [](Header&, std::string& p) { p[0] ^= 1; }},
      {"passes", [](Header& x, std::string&) { x.argonTime = 2; }},
      {"memory", [](Header& x, std::string&) { x.argonMemory = 65; }},
      {"lanes", [](Header& x, std::string&) { x.argonLanes = 1; }},
  };
  for (const auto& [name, change] : changes) {
    Header other = h;
    std::string pass = "correct horse";
    change(other, pass);
    EXPECT_NE(keyHex(*other.passphraseMasterKey(bytesOf(pass))), base) << name;
  }
}

TEST(KeyEstablishmentTest, HybridAgreesWithTheRecipientOnly) {
  auto made = newHybridHeader(identityA().Public(), 4096);
  ASSERT_TRUE(made) << made.error().text();
  const Header& h = made->header;
  EXPECT_EQ(h.Mode, ModeHybrid);
  EXPECT_EQ(h.ChunkSize, 4096u);
  EXPECT_EQ(h.recipient, identityA().Public().Fingerprint());
  EXPECT_EQ(h.kemCipher.size(), 1088u);
  EXPECT_EQ(h.argonTime, 0u);
  EXPECT_EQ(h.argonSalt, (std::array<uint8_t, 16>{}));

  auto opened = h.openHybridHeader(identityA());
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(keyHex(*opened), keyHex(made->masterKey));

  auto other = h.openHybridHeader(identityB());
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrNotAddressed));
  EXPECT_EQ(other.error().text(), "crypt: container is not addressed to this identity");

  // A damaged ciphertext still yields a key (implicit rejection), just another one.
  Header damaged = h;
  damaged.kemCipher[100] ^= 1;
  auto rejected = damaged.openHybridHeader(identityA());
  ASSERT_TRUE(rejected);
  EXPECT_NE(keyHex(*rejected), keyHex(made->masterKey));

  Header zeroKey = h;
  zeroKey.ephemeralPub.fill(0);
  auto zero = zeroKey.openHybridHeader(identityA());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(),
            "crypt: X25519 exchange: x25519: shared secret is all zeros (low-order public key)");

  Header shortCipher = h;
  shortCipher.kemCipher.pop_back();
  auto bad = shortCipher.openHybridHeader(identityA());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrMalformedHeader));
  EXPECT_EQ(bad.error().text().rfind("crypt: malformed header: ML-KEM ciphertext: ", 0), 0u);
}

TEST(KeyEstablishmentTest, HybridMasterKeyTranscript) {
  SecretArray<32> x, k;
  for (size_t i = 0; i < 32; ++i) {
    x[i] = static_cast<uint8_t>(i);
    k[i] = static_cast<uint8_t>(0x80 + i);
  }
  const Bytes eph = pattern(32, 3), ct = pattern(1088, 4);
  const auto pub = identityA().Public().Bytes();
  auto key = hybridMasterKey(x, k, pub, std::span<const uint8_t, 32>(eph.data(), 32), ct);
  ASSERT_TRUE(key);

  Bytes transcript;
  const std::string label = "morvantile/v1 hybrid transcript";
  transcript.insert(transcript.end(), label.begin(), label.end());
  transcript.insert(transcript.end(), pub.begin(), pub.end());
  transcript.insert(transcript.end(), eph.begin(), eph.end());
  transcript.insert(transcript.end(), ct.begin(), ct.end());
  ASSERT_EQ(transcript.size(), 4351u);
  const auto t = sha512(transcript);
  Bytes ikm(x.data(), x.data() + 32);
  ikm.insert(ikm.end(), k.data(), k.data() + 32);
  Bytes expected(32);
  ASSERT_TRUE(hkdfSha512(t, ikm, bytesOf("morvantile/v1 hybrid master"), expected));
  EXPECT_EQ(keyHex(*key), morvantile::testing::toHex(expected));

  auto wrong = hybridMasterKey(x, k, pub, std::span<const uint8_t, 32>(eph.data(), 32),
                               std::span<const uint8_t>(ct.data(), 1000));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().rfind("crypt: deriving hybrid master key: ", 0), 0u);
}

TEST(KeyEstablishmentTest, MasterKeyForChoosesByModeAlone) {
  Header pass = passphraseHeader();
  pass.argonTime = 1;
  pass.argonMemory = 8;
  pass.argonLanes = 1;
  auto r = masterKeyFor(pass, {}, &identityA());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "crypt: container is passphrase sealed, no passphrase supplied");
  EXPECT_TRUE(masterKeyFor(pass, bytesOf("x"), nullptr));

  auto made = newHybridHeader(identityA().Public(), 65536);
  ASSERT_TRUE(made);
  r = masterKeyFor(made->header, bytesOf("a passphrase"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "crypt: container is sealed to an identity, no private identity supplied");

  Header unknown = pass;
  unknown.Mode = Mode{7};
  r = masterKeyFor(unknown, bytesOf("x"), &identityA());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrUnsupportedContainer));
  EXPECT_EQ(r.error().text(), "crypt: unsupported container: mode 7");
}

TEST(KeyEstablishmentTest, StreamKeyAndHeaderHashCoverEveryHeaderByte) {
  Header h = passphraseHeader();
  MasterKey master;
  master[0] = 42;
  auto hash = h.headerHash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, sha256(marshal(h)));
  auto key = h.streamKey(master);
  ASSERT_TRUE(key);
  // Independently: HKDF-SHA-512, salt = SHA-256 of the header, info "morvantile/v1 stream key".
  Bytes expected(32);
  ASSERT_TRUE(hkdfSha512(*hash, master.span(), bytesOf("morvantile/v1 stream key"), expected));
  EXPECT_EQ(keyHex(*key), morvantile::testing::toHex(expected));

  Header changed = h;
  changed.noncePrefix[5] ^= 1;
  EXPECT_NE(keyHex(*changed.streamKey(master)), keyHex(*key));
  EXPECT_NE(*changed.headerHash(), *hash);

  Header unknown = h;
  unknown.Mode = Mode{3};
  EXPECT_EQ(unknown.streamKey(master).error().text(),
            "crypt: unsupported container: unknown mode 3");
  EXPECT_EQ(unknown.headerHash().error().text(), "crypt: unsupported container: unknown mode 3");
}

}  // namespace
}  // namespace morvantile::crypt
