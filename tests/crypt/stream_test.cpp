// Seal and Open over real containers: round trips, fixed sizes and every tampering.
#include "crypt/stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;

// Passphrase sealing with the fast KDF costs. Chunk size 0 leaves the default, 65536, which the
// options test reads back from the header.
SealOptions passphraseOptions(uint32_t chunkSize = 0, std::string_view pass = "open sesame") {
  SealOptions o;
  o.Passphrase = bytesOf(pass);
  o.KDF = kFastKdf;
  o.ChunkSize = chunkSize;
  return o;
}

SealOptions hybridOptions(uint32_t chunkSize = 0) {
  SealOptions o;
  o.Recipient = identityA().Public();
  o.ChunkSize = chunkSize;
  return o;
}

// Hybrid containers open with identity A and no passphrase; passphrase containers open with the
// passphrase and no identity.
Result<Bytes> openWith(const Bytes& container, bool hybrid, std::string_view pass = "open sesame") {
  return hybrid ? Open(container, {}, &identityA()) : Open(container, bytesOf(pass), nullptr);
}

// ---------------------------------------------------------------- round trips

struct RoundTrip {
  bool hybrid;
  size_t size;
};

std::string roundTripName(const RoundTrip& c) {
  return std::string(c.hybrid ? "hybrid_" : "passphrase_") + std::to_string(c.size);
}

// gtest calls PrintTo to show a parameter value in failure messages.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << roundTripName(c);
}

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, SealsToTheExactSizeAndOpens) {
  const auto [hybrid, size] = GetParam();
  const Bytes plain = pattern(size, static_cast<uint32_t>(size));
  auto sealed = Seal(plain, hybrid ? hybridOptions() : passphraseOptions());
  ASSERT_TRUE(sealed) << sealed.error().text();
  // Each record holds up to 65536 plaintext bytes, and an empty plaintext still gets one record.
  // For example, 65537 bytes make 2 records.
  const size_t chunks = size == 0 ? 1 : (size + 65535) / 65536;
  const size_t header = hybrid ? 1183 : 56;
  // Each record adds a 4-byte length and a 16-byte tag. Passphrase mode with 65537 bytes gives 56
  // + 40 + 65537 = 65633.
  EXPECT_EQ(sealed->size(), header + 20 * chunks + size);
  EXPECT_EQ(sealed->size(), SealedSize(size, hybrid ? kHybridHeaderSize : kPassphraseHeaderSize));
  // Capacity equal to size shows the output was reserved once, at its final size, rather than
  // grown.
  EXPECT_EQ(sealed->capacity(), sealed->size());  // allocated once, at its exact size
  auto opened = openWith(*sealed, hybrid);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plain);
}

// Each mode is tried with empty input, one byte, exactly one chunk, one byte over a chunk, and
// several megabytes ending in a partial chunk.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTripTest,
                         ::testing::Values(RoundTrip{false, 0}, RoundTrip{false, 1},
                                           RoundTrip{false, 65536}, RoundTrip{false, 65537},
                                           RoundTrip{false, 3 * 1024 * 1024 + 17},
                                           RoundTrip{true, 0}, RoundTrip{true, 1},
                                           RoundTrip{true, 65536}, RoundTrip{true, 65537},
                                           RoundTrip{true, 3 * 1024 * 1024 + 17}),
                         [](const auto& tp) { return roundTripName(tp.param); });

TEST(StreamTest, EmptyPlaintextIsOneLastRecordOfATag) {
  for (bool hybrid : {false, true}) {
    auto sealed = Seal({}, hybrid ? hybridOptions() : passphraseOptions());
    ASSERT_TRUE(sealed);
    const size_t header = hybrid ? 1183 : 56;
    // 56 + 20 = 76 and 1183 + 20 = 1203: one record whose ciphertext is empty.
    EXPECT_EQ(sealed->size(), hybrid ? 1203u : 76u);
    // The lone record's length field is 16, the tag alone.
    EXPECT_EQ(readU32(*sealed, header), 16u);
    auto parsed = ParseHeader(*sealed);
    ASSERT_TRUE(parsed);
    MasterKey master = *masterKeyFor(parsed->header, bytesOf("open sesame"), &identityA());
    auto cipher = newChunkWriter(parsed->header, master);
    ASSERT_TRUE(cipher);
    Bytes nothing;
    // The tag opens directly as chunk 0 flagged last, so an empty plaintext still authenticates
    // its end.
    EXPECT_TRUE(
        cipher->open(std::span<const uint8_t>(sealed->data() + header + 4, 16), 0, true, nothing));
    auto opened = openWith(*sealed, hybrid);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
  }
}

TEST(StreamTest, ChunkBoundaries) {
  const struct {
    size_t size;
    std::vector<uint32_t> lengths;
  } cases[] = {{1024, {1040}}, {1025, {1040, 17}}, {2048, {1040, 1040}}, {3000, {1040, 1040, 968}}};
  for (const auto& c : cases) {
    auto sealed = Seal(pattern(c.size), passphraseOptions(1024));
    ASSERT_TRUE(sealed);
    std::vector<uint32_t> lengths;
    // Walks the records from the end of the 56-byte header: read a length, then skip 4 + that
    // length.
    for (size_t at = 56; at < sealed->size(); at += 4 + lengths.back()) {
      lengths.push_back(readU32(*sealed, at));
    }
    EXPECT_EQ(lengths, c.lengths) << c.size;
    EXPECT_EQ(ChunkCount(c.size, 1024), c.lengths.size());
    EXPECT_EQ(sealed->size(), SealedSize(c.size, kPassphraseHeaderSize, 1024));
    EXPECT_EQ(*openWith(*sealed, false), pattern(c.size));
  }
}

TEST(StreamTest, NonceAndAssociatedDataLayout) {
  auto made = newPassphraseHeader(bytesOf("p"), 1024, kFastKdf);
  ASSERT_TRUE(made);
  auto cipher = newChunkWriter(made->header, made->masterKey);
  ASSERT_TRUE(cipher);
  // The 24-byte nonce is the header's nonce prefix, then the counter big-endian in bytes 19 to 22,
  // then the last-record flag in byte 23.
  const auto nonce = cipher->nonce(0x01020304, true);
  EXPECT_TRUE(
      std::equal(made->header.noncePrefix.begin(), made->header.noncePrefix.end(), nonce.begin()));
  EXPECT_EQ(Bytes(nonce.begin() + 19, nonce.end()), (Bytes{1, 2, 3, 4, 1}));
  EXPECT_EQ(cipher->nonce(7, false)[23], 0);
  // The associated data is the 32-byte header hash followed by the same counter and flag, so any
  // header change alters every chunk's associated data.
  const auto ad = cipher->associatedData(0x01020304, false);
  const auto hash = *made->header.headerHash();
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), ad.begin()));
  EXPECT_EQ(Bytes(ad.begin() + 32, ad.end()), (Bytes{1, 2, 3, 4, 0}));
}

// ---------------------------------------------------------------- options

TEST(StreamTest, OptionsRefusedBeforeAnyKeyWork) {
  SealOptions neither;
  SealOptions both = hybridOptions();
  both.Passphrase = bytesOf("x");
  // Costs that would fail if any key work were attempted show the order.
  both.KDF = {99, 0, 0};
  const struct {
    SealOptions options;
    std::string text;
  } cases[] = {
      {neither, "crypt: seal needs either a passphrase or a recipient"},
      {both, "crypt: seal takes a passphrase or a recipient, not both"},
      {passphraseOptions(1023), "crypt: chunk size 1023 is outside [1024, 16777216]"},
      {passphraseOptions(16777217), "crypt: chunk size 16777217 is outside [1024, 16777216]"},
  };
  for (const auto& c : cases) {
    auto sealed = Seal(bytesOf("data"), c.options);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().text(), c.text);
  }
  auto sealed = Seal(bytesOf("data"), passphraseOptions(0));
  ASSERT_TRUE(sealed);
  // A chunk size of 0 is stored as 65536 at header offset 8.
  EXPECT_EQ(readU32(*sealed, 8), 65536u);
}

TEST(StreamTest, KdfCeilingErrorsComeBackUnchanged) {
  SealOptions o = passphraseOptions();
  // 17 passes exceeds the 16-pass ceiling, and Seal returns the KDF's error text as it is.
  o.KDF = {17, 64, 1};
  auto sealed = Seal(bytesOf("data"), o);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "crypt: Argon2id time 17 exceeds the ceiling of 16 passes");
}

// ---------------------------------------------------------------- tampering

// Three records of 1024, 1024 and 952 plaintext bytes (1040, 1040 and 968 sealed).
constexpr size_t kPlainSize = 3000;
constexpr size_t kHeader = 56;
// Each full record is 4 + 1040 = 1044 bytes, so record 1 starts 1044 bytes after the header and
// record 2 starts 2088 bytes after it.
constexpr size_t kRecord0 = kHeader, kRecord1 = kHeader + 1044, kRecord2 = kHeader + 2088;

struct Tamper {
  const char* name;
  std::function<void(Bytes&, const Bytes& other)> change;
  const ErrorKind* kind;
  std::string text;
};

TEST(StreamTest, EveryTamperingIsRefusedWithItsKindAndDetail) {
  const Bytes plain = pattern(kPlainSize);
  const Bytes container = *Seal(plain, passphraseOptions(1024));
  // Sealing twice gives different random header fields, so the records of one container do not
  // authenticate in the other.
  const Bytes other = *Seal(plain, passphraseOptions(1024));  // same passphrase and plaintext
  // 56 + 3 × 20 + 3000 = 3116.
  ASSERT_EQ(container.size(), kHeader + 3 * 20 + kPlainSize);
  auto record = [](const Bytes& b, size_t at, size_t len) {
    return Bytes(b.begin() + static_cast<ptrdiff_t>(at),
                 b.begin() + static_cast<ptrdiff_t>(at + len));
  };
  auto swap01 = [&](Bytes& b, const Bytes&) {
    const Bytes r0 = record(b, kRecord0, 1044), r1 = record(b, kRecord1, 1044);
    std::copy(r1.begin(), r1.end(), b.begin() + kRecord0);
    std::copy(r0.begin(), r0.end(), b.begin() + kRecord1);
  };
  // Truncation means no record flagged last was reached. A record moved to another position fails
  // at its new index, because the counter is in the nonce and associated data. Header fields at
  // offsets 8, 20, 40 and 47 change the key or the header hash, so chunk 0 fails authentication.
  // Lengths outside [16, 1040] are refused as malformed before any decryption.
  const std::vector<Tamper> cases = {
      {"last record removed", [](Bytes& b, const Bytes&) { b.resize(kRecord2); },
       &ErrTruncatedStream, "crypt: stream ends without an end-of-stream marker"},
      {"header only", [](Bytes& b, const Bytes&) { b.resize(kHeader); }, &ErrTruncatedStream,
       "crypt: stream ends without an end-of-stream marker"},
      {"cut inside a record", [](Bytes& b, const Bytes&) { b.resize(kRecord1 + 4 + 100); },
       &ErrTruncatedStream,
       "crypt: stream ends without an end-of-stream marker: chunk 1 declares 1040 bytes, 100 are "
       "present"},
      {"cut inside the last record", [](Bytes& b, const Bytes&) { b.pop_back(); },
       &ErrTruncatedStream,
       "crypt: stream ends without an end-of-stream marker: chunk 2 declares 968 bytes, 967 are "
       "present"},
      {"1 byte of a length", [](Bytes& b, const Bytes&) { b.resize(kRecord2 + 1); },
       &ErrTruncatedStream,
       "crypt: stream ends without an end-of-stream marker: 1 trailing bytes are not a chunk "
       "length"},
      {"2 bytes of a length", [](Bytes& b, const Bytes&) { b.resize(kRecord2 + 2); },
       &ErrTruncatedStream,
       "crypt: stream ends without an end-of-stream marker: 2 trailing bytes are not a chunk "
       "length"},
      {"3 bytes of a length", [](Bytes& b, const Bytes&) { b.resize(kRecord1 + 3); },
       &ErrTruncatedStream,
       "crypt: stream ends without an end-of-stream marker: 3 trailing bytes are not a chunk "
       "length"},
      {"bytes appended",
       [](Bytes& b, const Bytes&) {
         // Bytes after the final record are refused even though every record authenticates.
         b.insert(b.end(), {1, 2, 3, 4, 5});
       },
       &ErrAuthFailed, "crypt: authentication failed: 5 bytes follow the end-of-stream chunk"},
      {"a whole record appended",
       [&](Bytes& b, const Bytes&) {
         // 972 = 4 + 968, a copy of the whole last record.
         const Bytes last = record(b, kRecord2, 972);
         b.insert(b.end(), last.begin(), last.end());
       },
       &ErrAuthFailed, "crypt: authentication failed: 972 bytes follow the end-of-stream chunk"},
      {"records 0 and 1 swapped", swap01, &ErrAuthFailed, "crypt: authentication failed: chunk 0"},
      {"record 1 duplicated over record 2",
       [&](Bytes& b, const Bytes&) {
         // The copy of record 1 sits at index 2 and is not flagged last, so chunk 2 fails.
         const Bytes r1 = record(b, kRecord1, 1044);
         b.resize(kRecord2);
         b.insert(b.end(), r1.begin(), r1.end());
       },
       &ErrAuthFailed, "crypt: authentication failed: chunk 2"},
      {"record 1 spliced from another container",
       [&](Bytes& b, const Bytes& o) {
         // Same position and plaintext, but the other container's key and nonce prefix.
         std::copy(o.begin() + kRecord1, o.begin() + kRecord2, b.begin() + kRecord1);
       },
       &ErrAuthFailed, "crypt: authentication failed: chunk 1"},
      {"ciphertext bit", [](Bytes& b, const Bytes&) { b[kRecord1 + 20] ^= 1; }, &ErrAuthFailed,
       "crypt: authentication failed: chunk 1"},
      {"tag bit", [](Bytes& b, const Bytes&) { b.back() ^= 0x80; }, &ErrAuthFailed,
       "crypt: authentication failed: chunk 2"},
      {"nonce-prefix byte", [](Bytes& b, const Bytes&) { b[20] ^= 1; }, &ErrAuthFailed,
       "crypt: authentication failed: chunk 0"},
      {"salt byte", [](Bytes& b, const Bytes&) { b[40] ^= 1; }, &ErrAuthFailed,
       "crypt: authentication failed: chunk 0"},
      {"chunk size raised", [](Bytes& b, const Bytes&) { writeU32(b, 8, 2048); }, &ErrAuthFailed,
       "crypt: authentication failed: chunk 0"},
      {"passes changed", [](Bytes& b, const Bytes&) { writeU32(b, 47, 2); }, &ErrAuthFailed,
       "crypt: authentication failed: chunk 0"},
      {"length below the tag", [](Bytes& b, const Bytes&) { writeU32(b, kRecord1, 15); },
       &ErrMalformedHeader,
       "crypt: malformed header: chunk 1 declares 15 bytes, below the 16-byte tag"},
      {"length above the maximum", [](Bytes& b, const Bytes&) { writeU32(b, kRecord0, 1024 + 17); },
       &ErrMalformedHeader,
       "crypt: malformed header: chunk 0 declares 1041 bytes, above the 1040-byte maximum"},
      {"shorter length", [](Bytes& b, const Bytes&) { writeU32(b, kRecord0, 1000); },
       &ErrAuthFailed, "crypt: authentication failed: chunk 0"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = container;
    // Each case changes a fresh copy; `other` is used only by the splice case.
    c.change(bad, other);
    auto opened = openWith(bad, false);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), *c.kind));
    EXPECT_EQ(opened.error().text(), c.text);
  }
  // The tampering worked on copies, so the untouched container must still open to the plaintext.
  EXPECT_EQ(*openWith(container, false), plain);  // the original still opens
}

TEST(StreamTest, WrongPassphraseFailsOnChunkZero) {
  const Bytes container = *Seal(pattern(5000), passphraseOptions(1024));
  // One letter's case differs, which derives another key, so the first record already fails.
  auto opened = openWith(container, false, "open sesamE");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "crypt: authentication failed: chunk 0");
}

TEST(StreamTest, HybridTampering) {
  const Bytes container = *Seal(pattern(5000), hybridOptions(1024));
  const struct {
    const char* name;
    size_t offset;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {"recipient byte", 40, &ErrNotAddressed,
       "crypt: container is not addressed to this identity"},
      {"ephemeral key byte", 70, &ErrAuthFailed, "crypt: authentication failed: chunk 0"},
      {"ciphertext byte", 500, &ErrAuthFailed, "crypt: authentication failed: chunk 0"},
      {"nonce-prefix byte", 12, &ErrAuthFailed, "crypt: authentication failed: chunk 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bad = container;
    // Offsets inside the 1183-byte header. A change in the recipient region makes the container
    // look addressed elsewhere; the others alter key material and fail at chunk 0.
    bad[c.offset] ^= 1;
    auto opened = openWith(bad, true);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(Is(opened.error(), *c.kind));
    EXPECT_EQ(opened.error().text(), c.text);
  }
  // Identity B is not the recipient, so the container is refused as not addressed to it.
  auto wrongIdentity = Open(container, {}, &identityB());
  ASSERT_FALSE(wrongIdentity);
  EXPECT_TRUE(Is(wrongIdentity.error(), ErrNotAddressed));
  // A hybrid container cannot be opened with only a passphrase.
  auto noIdentity = Open(container, bytesOf("a passphrase"), nullptr);
  ASSERT_FALSE(noIdentity);
  EXPECT_EQ(noIdentity.error().text(),
            "crypt: container is sealed to an identity, no private identity supplied");
}

TEST(StreamTest, HeaderErrorsComeBackUnchanged) {
  Bytes container = *Seal(bytesOf("x"), passphraseOptions());
  // Changing the first magic byte makes parsing fail, and Open returns the header error unchanged.
  container[0] = 'X';
  auto opened = openWith(container, false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "crypt: malformed header: bad magic");
}

}  // namespace
}  // namespace morvantile::crypt
