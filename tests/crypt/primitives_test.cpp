// The classical primitives against every published vector file that concerns them.
#include "crypt/primitives.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace morvantile::crypt {
namespace {

using morvantile::testing::fromHex;
using morvantile::testing::toHex;

// A test name from a vector file's name, without folders and extension.
std::string fileCaseName(const char* file) {
  return morvantile::testing::testName(std::filesystem::path(file).stem().string());
}
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;

Json loadJson(const std::filesystem::path& path) {
  return Json::parse(morvantile::testing::readText(path));
}

Bytes hexField(const Json& obj, const char* name) {
  return fromHex(obj.at(name).get<std::string>());
}

Bytes asciiOrHex(const Json& obj, const std::string& name) {
  if (obj.contains(name + "_ascii")) {
    const std::string s = obj.at(name + "_ascii").get<std::string>();
    return Bytes(s.begin(), s.end());
  }
  return obj.contains(name) ? hexField(obj, name.c_str()) : Bytes{};
}

template <size_t N>
std::span<const uint8_t, N> fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const uint8_t, N>(b.data(), N);
}

std::string hex(std::span<const uint8_t> s) {
  return toHex(Bytes(s.begin(), s.end()));
}

// ---------------------------------------------------------------- Argon2id

TEST(Argon2idTest, PublishedVectors) {
  // The argon2id cases come from two places in one file: a single top-level case and a list of
  // eight more. The count of 9 fails the test if the file gains or loses cases.
  MORVANTILE_VECTOR_FILE(path, "argon2id/argon2id_vectors.json");
  const Json doc = loadJson(path);
  std::vector<Json> cases{doc.at("rfc9106_5_3")};
  for (const Json& t : doc.at("reference_test_c").at("tests")) cases.push_back(t);
  ASSERT_EQ(cases.size(), 9u);
  bool sawLanes = false;
  for (const Json& t : cases) {
    // The JSON keys t, m_kib and p fill passes, memoryKiB and lanes in that order, the same fields
    // the failure message prints.
    const Argon2idParams params{t.at("t").get<uint32_t>(), t.at("m_kib").get<uint32_t>(),
                                t.at("p").get<uint32_t>()};
    // Set when any case uses more than one lane, so the final check proves the multi-lane path ran
    // at least once.
    sawLanes = sawLanes || params.lanes > 1;
    // The output length comes from the case's tag_len, so tags of different lengths are produced
    // through the same buffer parameter.
    Bytes out(t.at("tag_len").get<size_t>());
    // Each input may be given as an _ascii string or as hex. A missing secret or ad becomes an
    // empty vector, so the optional arguments are always passed.
    auto st = argon2id(asciiOrHex(t, "password"), asciiOrHex(t, "salt"), params, out,
                       asciiOrHex(t, "secret"), asciiOrHex(t, "ad"));
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(toHex(out), t.at("tag").get<std::string>())
        << "t=" << params.passes << " m=" << params.memoryKiB << " p=" << params.lanes;
  }
  EXPECT_TRUE(sawLanes);
}

// Only the tag is read from the reference KAT text. The inputs are rebuilt from constant fills,
// and the file's last line starting with Tag: wins.
TEST(Argon2idTest, ReferenceKatTag) {
  MORVANTILE_VECTOR_FILE(path, "argon2id/phc_kats_argon2id.txt");
  std::istringstream in(morvantile::testing::readText(path));
  std::string line, tag;
  while (std::getline(in, line)) {
    // Using rfind at position 0 is a starts-with test. Later matches overwrite earlier ones, so
    // tag keeps the last one.
    if (line.rfind("Tag:", 0) == 0) tag = line.substr(4);
  }
  // The tag is printed with spaces between bytes. Removing them leaves 64 hex characters, which is
  // 32 bytes.
  tag.erase(std::remove(tag.begin(), tag.end(), ' '), tag.end());
  ASSERT_EQ(tag.size(), 64u);
  Bytes out(32);
  // The inputs are password 32×0x01, salt 16×0x02, secret 8×0x03 and ad 12×0x04, with 3 passes, 32
  // KiB and 4 lanes. Here 32 KiB is exactly 8 KiB per lane, the smallest size the next test
  // allows.
  ASSERT_TRUE(argon2id(Bytes(32, 1), Bytes(16, 2), {3, 32, 4}, out, Bytes(8, 3), Bytes(12, 4)));
  EXPECT_EQ(toHex(out), tag);
}

TEST(Argon2idTest, RefusesMemoryBelowEightKiBPerLane) {
  Bytes out(32, 0xAA);
  // There are 4 lanes needing 8 KiB each, which is 32 KiB, but only 31 KiB is given, so the call
  // must fail. The error text must start with the argon2id: prefix.
  auto st = argon2id(Bytes{'p'}, Bytes(16, 0), {1, 31, 4}, out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("argon2id: ", 0), 0u);
  // The buffer was filled with 0xAA beforehand. Expecting zeros shows that a refused call clears
  // the output instead of leaving old or partial bytes.
  EXPECT_EQ(out, Bytes(32, 0));
}

// ---------------------------------------------------------------- XChaCha20-Poly1305

TEST(XChaChaTest, DraftVectors) {
  MORVANTILE_VECTOR_FILE(path, "xchacha20-poly1305/draft-irtf-cfrg-xchacha-03.json");
  const Json doc = loadJson(path);
  // HChaCha20 is checked straight through libsodium, with a null constant so the default ChaCha
  // constants are used, and a 16-byte nonce.
  for (const Json& t : doc.at("hchacha20")) {
    const Bytes key = hexField(t, "key"), nonce = hexField(t, "nonce16");
    Bytes subkey(32);
    crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
    EXPECT_EQ(toHex(subkey), t.at("subkey").get<std::string>());
  }
  for (const Json& t : doc.at("xchacha20_poly1305")) {
    const Bytes key = hexField(t, "key"), nonce = hexField(t, "nonce24"), aad = hexField(t, "aad"),
                pt = hexField(t, "plaintext");
    // The wrapper writes the ciphertext followed by the tag into one buffer, so its size is the
    // plaintext plus kAeadTagSize. It is compared against ciphertext and tag joined as hex.
    Bytes sealed(pt.size() + kAeadTagSize);
    aeadSeal(fixed<32>(key), fixed<24>(nonce), pt, aad, sealed);
    EXPECT_EQ(toHex(sealed),
              t.at("ciphertext").get<std::string>() + t.at("tag").get<std::string>());
    Bytes opened(pt.size());
    ASSERT_TRUE(aeadOpen(fixed<32>(key), fixed<24>(nonce), sealed, aad, opened));
    EXPECT_EQ(opened, pt);
  }
  for (const Json& t : doc.at("xchacha20_stream")) {
    const Bytes key = hexField(t, "key"), nonce = hexField(t, "nonce24"),
                pt = hexField(t, "plaintext");
    Bytes ct(pt.size());
    // The raw XChaCha20 stream cases start at the block counter the vector names, which the _ic
    // variant of libsodium takes as a parameter.
    crypto_stream_xchacha20_xor_ic(ct.data(), pt.data(), pt.size(), nonce.data(),
                                   t.at("counter").get<uint64_t>(), key.data());
    EXPECT_EQ(toHex(ct), t.at("ciphertext").get<std::string>());
  }
}

// One Wycheproof AEAD file: valid cases seal to exactly ct ‖ tag and open back; invalid ones
// (modified tags, edge cases) must not open. Groups with a nonce of another size cannot be
// expressed through the fixed-size nonce of the wrapper; they are counted.
struct WycheproofAead {
  const char* file;
  // Given in bytes, while the file's ivSize is in bits.
  size_t nonceSize;
  size_t expectedWrongNonceGroups;
};

// Lets googletest print the parameter as its file path in failure messages.
void PrintTo(const WycheproofAead& c, std::ostream* os) {
  *os << c.file;
}

class AeadWycheproofTest : public ::testing::TestWithParam<WycheproofAead> {};

TEST_P(AeadWycheproofTest, AllCases) {
  const WycheproofAead& c = GetParam();
  MORVANTILE_VECTOR_FILE(path, c.file);
  const Json doc = loadJson(path);
  size_t run = 0, wrongNonceGroups = 0;
  for (const Json& group : doc.at("testGroups")) {
    // ivSize is in bits. For the XChaCha file, 24 bytes × 8 = 192, and groups with any other size
    // are counted rather than run.
    if (group.at("ivSize").get<size_t>() != c.nonceSize * 8) {
      ++wrongNonceGroups;
      continue;
    }
    for (const Json& t : group.at("tests")) {
      SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId") << " " << t.at("comment"));
      const Bytes key = hexField(t, "key"), iv = hexField(t, "iv"), aad = hexField(t, "aad"),
                  msg = hexField(t, "msg"), ct = hexField(t, "ct"), tag = hexField(t, "tag");
      // Wycheproof stores ct and tag apart, but both open paths take them joined as ct followed by
      // tag.
      Bytes sealedInput = ct;
      sealedInput.insert(sealedInput.end(), tag.begin(), tag.end());
      Bytes opened(ct.size());
      bool ok = false;
      // 24-byte nonces go through the wrapper under test. 12-byte IETF nonces go to libsodium
      // directly, because the wrapper's nonce is fixed at 24 bytes.
      if (c.nonceSize == kAeadNonceSize) {
        ok = aeadOpen(fixed<32>(key), fixed<24>(iv), sealedInput, aad, opened);
      } else {
        // libsodium reports the decrypted length here. The test compares opened with msg instead
        // of reading it.
        unsigned long long n = 0;
        ok = crypto_aead_chacha20poly1305_ietf_decrypt(
                 opened.data(), &n, nullptr, sealedInput.data(), sealedInput.size(), aad.data(),
                 aad.size(), iv.data(), key.data()) == 0;
      }
      if (t.at("result") == "valid") {
        ASSERT_TRUE(ok);
        EXPECT_EQ(opened, msg);
        if (c.nonceSize == kAeadNonceSize) {
          Bytes sealed(msg.size() + kAeadTagSize);
          aeadSeal(fixed<32>(key), fixed<24>(iv), msg, aad, sealed);
          // Besides opening, a valid case must seal back byte for byte to the file's ct and tag.
          // This is only possible with the wrapper's nonce size.
          EXPECT_EQ(sealed, sealedInput);
        }
      } else {
        EXPECT_FALSE(ok);
        if (c.nonceSize == kAeadNonceSize) {
          // opened starts zero-filled. Requiring it still to be zero shows that a refused open
          // leaves no plaintext behind in the caller's buffer.
          EXPECT_EQ(opened, Bytes(ct.size(), 0));
        }
      }
      ++run;
    }
  }
  // This is a lower bound on cases run, so a file that parsed but was mostly skipped still fails.
  EXPECT_GT(run, 300u);
  EXPECT_EQ(wrongNonceGroups, c.expectedWrongNonceGroups);
}

// Each file is expected to contain exactly 9 groups whose nonce size differs from the one it is
// run with.
INSTANTIATE_TEST_SUITE_P(
    Files, AeadWycheproofTest,
    ::testing::Values(
        WycheproofAead{"xchacha20-poly1305/wycheproof/xchacha20_poly1305_test.json", 24, 9},
        WycheproofAead{"xchacha20-poly1305/wycheproof/chacha20_poly1305_test.json", 12, 9}),
    [](const auto& tp) { return fileCaseName(tp.param.file); });

TEST(XChaChaTest, TamperedTagOrDataRefused) {
  const Bytes key(32, 7), nonce(24, 9), aad{1, 2, 3}, pt{'h', 'e', 'l', 'l', 'o'};
  Bytes sealed(pt.size() + 16);
  aeadSeal(fixed<32>(key), fixed<24>(nonce), pt, aad, sealed);
  Bytes out(pt.size());
  // Flips the low bit of every byte in turn: 5 ciphertext bytes and 16 tag bytes, 21 positions in
  // all. Each must be refused.
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 1;
    EXPECT_FALSE(aeadOpen(fixed<32>(key), fixed<24>(nonce), bad, aad, out)) << i;
  }
  // A one-byte change in the associated data must also make the open fail.
  EXPECT_FALSE(aeadOpen(fixed<32>(key), fixed<24>(nonce), sealed, Bytes{1, 2, 4}, out));
  Bytes none;
  // Input of 15 bytes is shorter than a 16-byte tag, so there is no ciphertext at all. It must be
  // refused, and the empty output buffer matches.
  EXPECT_FALSE(aeadOpen(fixed<32>(key), fixed<24>(nonce), Bytes(15), aad, none));
}

// ---------------------------------------------------------------- HMAC-SHA-512, HKDF-SHA-512

TEST(HkdfTest, WycheproofHkdfSha512) {
  MORVANTILE_VECTOR_FILE(path, "hkdf-sha512/wycheproof/hkdf_sha512_test.json");
  const Json doc = loadJson(path);
  size_t valid = 0, invalid = 0;
  for (const Json& group : doc.at("testGroups")) {
    for (const Json& t : group.at("tests")) {
      SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId"));
      // The output length comes from the case's size. The three invalid cases are expected to make
      // hkdfSha512 return an error; their okm is not checked.
      Bytes okm(t.at("size").get<size_t>());
      auto st = hkdfSha512(hexField(t, "salt"), hexField(t, "ikm"), hexField(t, "info"), okm);
      if (t.at("result") == "valid") {
        ASSERT_TRUE(st) << st.error().text();
        EXPECT_EQ(toHex(okm), t.at("okm").get<std::string>());
        ++valid;
      } else {
        EXPECT_FALSE(st);
        ++invalid;
      }
    }
  }
  // Exact counts of valid and invalid cases, so a vector file that changes shows up as a failure.
  EXPECT_EQ(valid, 80u);
  EXPECT_EQ(invalid, 3u);
}

TEST(HkdfTest, WycheproofHmacSha512AnyKeyLength) {
  MORVANTILE_VECTOR_FILE(path, "hkdf-sha512/wycheproof/hmac_sha512_test.json");
  const Json doc = loadJson(path);
  std::set<size_t> keySizes;
  size_t run = 0;
  for (const Json& group : doc.at("testGroups")) {
    // tagSize is in bits. A group with tagSize 256 compares only the first 32 of the 64 bytes
    // HMAC-SHA-512 produces.
    const size_t tagBytes = group.at("tagSize").get<size_t>() / 8;
    for (const Json& t : group.at("tests")) {
      SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId"));
      const Bytes key = hexField(t, "key");
      keySizes.insert(key.size());
      HmacSha512 mac(key);
      mac.update(hexField(t, "msg"));
      const auto full = mac.final();
      const Bytes tag = hexField(t, "tag");
      // Truncated tags are compared as a prefix of the full MAC. Invalid cases, such as modified
      // tags, must come out unequal.
      const bool same = constantTimeEqual(std::span<const uint8_t>(full.data(), tagBytes), tag);
      EXPECT_EQ(same, t.at("result") == "valid");
      ++run;
    }
  }
  EXPECT_EQ(run, 174u);
  EXPECT_GE(keySizes.size(), 3u);  // shorter than, equal to and longer than the hash
}

// ---------------------------------------------------------------- X25519

X25519PublicKey pub(const Bytes& b) {
  return *ecdhX25519PublicKey(b);
}
SecretArray<32> priv(const Bytes& b) {
  // Copies exactly 32 bytes into the secret array through fixed, which first records a failure if
  // the size differs.
  return SecretArray<32>(fixed<32>(b));
}

TEST(X25519Test, Rfc7748) {
  MORVANTILE_VECTOR_FILE(path, "x25519/rfc7748.json");
  const Json doc = loadJson(path);
  for (const Json& t : doc.at("scalarmult")) {
    auto out = ecdhX25519(priv(hexField(t, "scalar")), pub(hexField(t, "u")));
    ASSERT_TRUE(out);
    EXPECT_EQ(hex(out->span()), t.at("output").get<std::string>());
  }
  // k and u start at 9; each round k' = X25519(k, u), u = k.
  const Json& it = doc.at("iterated");
  Bytes k = hexField(it, "start_k"), u = hexField(it, "start_u");
  for (int i = 1; i <= 1000; ++i) {
    auto next = ecdhX25519(priv(k), pub(u));
    ASSERT_TRUE(next);
    // u must take the old k before k is overwritten by the new output; reversing the two lines
    // would break the RFC iteration.
    u = k;
    k.assign(next->data(), next->data() + 32);
    // The first round is checked on its own, so a wrong start is reported before 999 more rounds
    // hide where it went wrong.
    if (i == 1) {
      EXPECT_EQ(toHex(k), it.at("after").at("1").get<std::string>());
    }
  }
  EXPECT_EQ(toHex(k), it.at("after").at("1000").get<std::string>());

  const Json& dh = doc.at("dh");
  // Building a key pair from a private key also derives its public key, which is compared with the
  // RFC values before the shared secret is checked both ways.
  auto alice = ecdhX25519PrivateKey(hexField(dh, "alice_private"));
  auto bob = ecdhX25519PrivateKey(hexField(dh, "bob_private"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex(alice->publicKey), dh.at("alice_public").get<std::string>());
  EXPECT_EQ(hex(bob->publicKey), dh.at("bob_public").get<std::string>());
  auto s1 = ecdhX25519(alice->privateKey, bob->publicKey);
  auto s2 = ecdhX25519(bob->privateKey, alice->publicKey);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(hex(s1->span()), dh.at("shared").get<std::string>());
  EXPECT_EQ(hex(s2->span()), dh.at("shared").get<std::string>());
}

TEST(X25519Test, WycheproofRefusesExactlyTheZeroSharedSecrets) {
  MORVANTILE_VECTOR_FILE(path, "x25519/wycheproof/x25519_test.json");
  const Json doc = loadJson(path);
  size_t run = 0, refused = 0;
  for (const Json& group : doc.at("testGroups")) {
    for (const Json& t : group.at("tests")) {
      SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId") << " " << t.at("comment"));
      const auto flags = t.at("flags").get<std::vector<std::string>>();
      // Only cases Wycheproof flags ZeroSharedSecret are expected to be refused. Every other case,
      // whatever its other flags, must succeed with the listed output.
      const bool zero = std::find(flags.begin(), flags.end(), "ZeroSharedSecret") != flags.end();
      auto out = ecdhX25519(priv(hexField(t, "private")), pub(hexField(t, "public")));
      if (zero) {
        EXPECT_FALSE(out);
        // The file's expected value for a refused case is 64 '0' characters, which is 32 bytes of
        // zero. This confirms the flag and the refusal line up.
        EXPECT_EQ(t.at("shared").get<std::string>(), std::string(64, '0'));
        ++refused;
      } else {
        ASSERT_TRUE(out);
        EXPECT_EQ(hex(out->span()), t.at("shared").get<std::string>());
      }
      ++run;
    }
  }
  // 518 cases run and 31 refused pin the file's contents, so that is exactly the set that is
  // refused.
  EXPECT_EQ(run, 518u);
  EXPECT_EQ(refused, 31u);
}

TEST(X25519Test, PublicKeyMustBeThirtyTwoBytes) {
  // Lengths on both sides of 32, and zero, are refused. The error names the actual length.
  for (size_t n : {0u, 31u, 33u}) {
    auto key = ecdhX25519PublicKey(Bytes(n, 9));
    ASSERT_FALSE(key) << n;
    EXPECT_EQ(key.error().text(),
              "x25519: public key is " + std::to_string(n) + " bytes, expected 32");
  }
  EXPECT_TRUE(ecdhX25519PublicKey(Bytes(32, 9)));
}

TEST(X25519Test, GeneratedPairsAgree) {
  auto a = ecdhX25519Generate();
  auto b = ecdhX25519Generate();
  ASSERT_TRUE(a && b);
  // Two fresh pairs with equal public keys would mean the generator is not drawing fresh
  // randomness.
  EXPECT_NE(a->publicKey, b->publicKey);
  auto s1 = ecdhX25519(a->privateKey, b->publicKey);
  auto s2 = ecdhX25519(b->privateKey, a->publicKey);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(hex(s1->span()), hex(s2->span()));
}

// ---------------------------------------------------------------- Ed25519

TEST(Ed25519Test, Rfc8032) {
  MORVANTILE_VECTOR_FILE(path, "ed25519/rfc8032_ed25519.json");
  const Json doc = loadJson(path);
  for (const Json& t : doc.at("tests")) {
    SCOPED_TRACE(t.at("name").get<std::string>());
    const Bytes seed = hexField(t, "secretKey"), msg = hexField(t, "message");
    // The RFC's secretKey is the 32-byte seed. The derived 64-byte private key must be that seed
    // followed by the public key.
    const Ed25519KeyPair pair = ed25519FromSeed(fixed<32>(seed));
    EXPECT_EQ(hex(pair.publicKey), t.at("publicKey").get<std::string>());
    EXPECT_EQ(hex(std::span<const uint8_t>(pair.privateKey.data(), 64)),
              t.at("secretKey").get<std::string>() + t.at("publicKey").get<std::string>());
    const auto sig = ed25519Sign(pair.privateKey, msg);
    EXPECT_EQ(hex(sig), t.at("signature").get<std::string>());
    EXPECT_TRUE(ed25519Verify(pair.publicKey, msg, sig));
    Bytes bad(sig.begin(), sig.end());
    // Flips one bit in byte 10, which lies in the R half of the signature. The signature must then
    // fail.
    bad[10] ^= 0x40;
    EXPECT_FALSE(ed25519Verify(pair.publicKey, msg, bad));
    // A 63-byte view of a valid signature must be refused on length alone.
    EXPECT_FALSE(ed25519Verify(pair.publicKey, msg, std::span<const uint8_t>(sig.data(), 63)));
  }
}

TEST(Ed25519Test, WycheproofVerify) {
  MORVANTILE_VECTOR_FILE(path, "ed25519/wycheproof/ed25519_test.json");
  const Json doc = loadJson(path);
  size_t run = 0;
  for (const Json& group : doc.at("testGroups")) {
    // Each Wycheproof group shares one public key across its tests.
    const Bytes pk = fromHex(group.at("publicKey").at("pk").get<std::string>());
    for (const Json& t : group.at("tests")) {
      SCOPED_TRACE(::testing::Message() << "tcId " << t.at("tcId") << " " << t.at("comment"));
      // The verdict must match the file's result exactly. Valid signatures verify and every
      // invalid or acceptable-but-odd one is refused.
      EXPECT_EQ(ed25519Verify(fixed<32>(pk), hexField(t, "msg"), hexField(t, "sig")),
                t.at("result") == "valid");
      ++run;
    }
  }
  EXPECT_EQ(run, 151u);
}

// The CCTV file carries no verdicts. The rule libsodium follows, checked here on all 914
// signatures: accept exactly when none of low_order_A, low_order_R, non_canonical_A,
// non_canonical_R, low_order_residue is set. That is, small-order and non-canonical points
// are refused outright and the equation is the cofactorless one ([S]B = R + [k]A), so a
// signature that holds only up to a low-order residue is refused; points that merely carry a
// low-order component are accepted.
TEST(Ed25519Test, CctvVerdictsFollowOneRule) {
  MORVANTILE_VECTOR_FILE(path, "ed25519/cctv/ed25519vectors.json");
  const Json doc = loadJson(path);
  static const std::set<std::string> kRefusing{"low_order_A", "low_order_R", "non_canonical_A",
                                               "non_canonical_R", "low_order_residue"};
  size_t accepted = 0;
  for (const Json& t : doc) {
    SCOPED_TRACE(::testing::Message() << "number " << t.at("number"));
    const Bytes key = hexField(t, "key"), sig = hexField(t, "sig");
    const std::string msg = t.at("msg").get<std::string>();
    bool expected = true;
    for (const auto& flag : t.at("flags")) {
      // A single refusing flag is enough to expect rejection, whatever other flags the vector
      // carries.
      if (kRefusing.count(flag.get<std::string>()) != 0) expected = false;
    }
    // CCTV messages are plain strings, so their characters are used as bytes rather than decoded
    // from hex.
    const bool got = ed25519Verify(fixed<32>(key), Bytes(msg.begin(), msg.end()), sig);
    EXPECT_EQ(got, expected);
    accepted += got ? 1 : 0;
  }
  // The count is checked after the loop, because the file is a bare array with no count of its
  // own.
  EXPECT_EQ(doc.size(), 914u);
  // Guards against a rule that refuses everything, which would otherwise match every vector whose
  // flags call for refusal.
  EXPECT_GT(accepted, 0u);
}

// ---------------------------------------------------------------- SHA-2

TEST(Sha2Test, NistExamples) {
  MORVANTILE_VECTOR_FILE(path, "sha2/nist_examples_sha2.json");
  const Json doc = loadJson(path);
  // A message is either given in hex, or as a single byte repeated count times for the long NIST
  // examples.
  auto message = [](const Json& t) {
    if (t.contains("message_repeat")) {
      const Json& r = t.at("message_repeat");
      return Bytes(r.at("count").get<size_t>(), fromHex(r.at("byte").get<std::string>())[0]);
    }
    return hexField(t, "message");
  };
  for (const Json& t : doc.at("sha256")) {
    EXPECT_EQ(hex(sha256(message(t))), t.at("digest").get<std::string>()) << t.at("name");
  }
  for (const Json& t : doc.at("sha512")) {
    const Bytes m = message(t);
    EXPECT_EQ(hex(sha512(m)), t.at("digest").get<std::string>()) << t.at("name");
    Sha512 inc;  // the same digest fed in uneven pieces
    for (size_t off = 0; off < m.size();) {
      // Piece sizes run 1, 2, 4, 8, 16 and so on (off 0→1, 1→2, 3→4, 7→8), cycling through 97
      // values and capped at what remains. This makes updates cross block boundaries at uneven
      // points.
      const size_t n = std::min<size_t>(m.size() - off, 1 + off % 97);
      inc.update(std::span<const uint8_t>(m.data() + off, n));
      off += n;
    }
    EXPECT_EQ(hex(inc.final()), t.at("digest").get<std::string>()) << t.at("name");
  }
}

// One ACVP file and the digest length in bytes that selects SHA-256 or SHA-512.
struct ShaFile {
  const char* file;
  size_t digestSize;
};

void PrintTo(const ShaFile& c, std::ostream* os) {
  *os << c.file;
}

class Sha2AcvpTest : public ::testing::TestWithParam<ShaFile> {};

TEST_P(Sha2AcvpTest, Aft) {
  MORVANTILE_VECTOR_FILE(path, GetParam().file);
  const Json doc = loadJson(path);
  size_t run = 0;
  for (const Json& group : doc.at("testGroups")) {
    for (const Json& t : group.at("tests")) {
      const Bytes msg = hexField(t, "msg");
      // len is in bits, and every message here must be whole bytes.
      ASSERT_EQ(msg.size() * 8, t.at("len").get<size_t>());
      std::string want = t.at("md").get<std::string>();
      // The ACVP digest is lowered because the comparison expects lower-case hex.
      std::transform(want.begin(), want.end(), want.begin(), ::tolower);
      const std::string got = GetParam().digestSize == 32 ? hex(sha256(msg)) : hex(sha512(msg));
      EXPECT_EQ(got, want) << "tcId " << t.at("tcId");
      ++run;
    }
  }
  // Each of the two files must hold exactly 64 AFT cases.
  EXPECT_EQ(run, 64u);
}

INSTANTIATE_TEST_SUITE_P(Files, Sha2AcvpTest,
                         ::testing::Values(ShaFile{"sha2/acvp_SHA2-256-1.0_AFT.json", 32},
                                           ShaFile{"sha2/acvp_SHA2-512-1.0_AFT.json", 64}),
                         [](const auto& tp) { return fileCaseName(tp.param.file); });

// ---------------------------------------------------------------- helpers

TEST(HelpersTest, ConstantTimeEqualAndRandom) {
  EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  // Inputs of different lengths compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
  // Two empty inputs compare equal.
  EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));

  Bytes a(32, 0), b(19, 0);
  // Buffers of different sizes are filled in one call. Either staying all zero has negligible
  // chance, so both checks show each buffer was written.
  ASSERT_TRUE(fillRandom({a, b}));
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_NE(b, Bytes(19, 0));
}

}  // namespace
}  // namespace morvantile::crypt
