/*
 * Tests packing and opening of the payload container: the exact bytes of an unsigned payload,
 * round trips across sizes and compression choices, name sanitising, time encoding, each refusal
 * Open gives, and signed payloads that carry a trailer. Raw writes payloads field by field, so one
 * field at a time can be set wrong, while packed() goes through PackWith. The signed tests share
 * two identities that are generated once per suite. The fixed header is 33 bytes (4 magic,
 * version, compression, flags, a 2-byte name length, then three 8-byte fields), followed by the
 * name and the body, and many size checks rely on that.
 */
#include "container/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "container/gzip.h"
#include "crypt/identity.h"
#include "crypt/sign.h"

namespace morvantile::container {
namespace {

using Bytes = std::vector<uint8_t>;
using Fingerprint = std::array<uint8_t, 32>;

// All-zero fingerprint passed to Open as the recipient throughout, and used as the recipient when
// signing in the passphrase-style tests.
constexpr Fingerprint kZeros{};

// Builds n bytes of repetitive word text from a fixed seed, so the same n always gives the same
// bytes and the text compresses well; the last word is cut so the result is exactly n long.
Bytes textLike(size_t n) {
  static const std::string words[] = {"sealed ", "frame ", "payload ", "cell ", "grey ", "\n"};
  std::mt19937 rng(3);
  Bytes out;
  while (out.size() < n) {
    const std::string& w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Gives n pseudo-random bytes from a fixed seed, keeping the low 8 bits of each draw; such data
// does not shrink under gzip, so the round-trip cases expect it to stay Stored.
Bytes randomBytes(size_t n) {
  std::mt19937 rng(9);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Appends the low width bytes of v, most significant first; putBe(out, 0x0102, 2) appends 0x01
// then 0x02.
void putBe(Bytes& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A payload written field by field, so that every field can be made wrong on its own.
struct Raw {
  std::string magic = "MVPL";
  uint8_t version = 1;
  uint8_t compression = 0;
  uint8_t flags = 0;
  std::string name = "file.txt";
  std::optional<uint16_t> nameLength;  // the name's own length unless set
  int64_t modTime = 1700000000;
  std::optional<uint64_t> size;        // the body's length unless set
  std::optional<uint64_t> bodyLength;  // the body's length unless set
  Bytes body = {'a', 'b', 'c'};

  // Writes the fields in header order, which fixes the offsets the tests use: compression at 5,
  // flags at 6, name length at 7 and 8, the name from 9, and the time at 10 to 18 for a one-byte
  // name.
  Bytes bytes() const {
    Bytes out(magic.begin(), magic.end());
    out.push_back(version);
    out.push_back(compression);
    out.push_back(flags);
    putBe(out, nameLength.value_or(static_cast<uint16_t>(name.size())), 2);
    out.insert(out.end(), name.begin(), name.end());
    putBe(out, static_cast<uint64_t>(modTime), 8);
    putBe(out, size.value_or(body.size()), 8);
    putBe(out, bodyLength.value_or(body.size()), 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

// Builds gzip bodies by hand, independent of PackWith's own choice whether to compress.
Bytes gz(const Bytes& data) {
  return gzipCompress(data).value();
}

// Records a failed pack as a non-fatal failure with its error text and returns an empty vector, so
// the calling test keeps running and fails on its own comparisons.
Bytes packed(const Bytes& data, const Metadata& meta, const PackOptions& options = {}) {
  auto p = PackWith(data, meta, options);
  EXPECT_TRUE(p) << p.error().text();
  return p ? *p : Bytes();
}

// Pins every byte of a small stored payload: the expected name length is 5 for "dir/a.txt", so the
// directory part is dropped, and both 8-byte length fields hold 2, the data length, not the 77
// passed in as size.
TEST(PayloadTest, LayoutIsExact) {
  const Bytes data = {'h', 'i'};
  const Bytes payload = packed(
      data, {"dir/a.txt", Time(std::chrono::seconds(0x0102030405)), 77, Compression::Stored});
  const Bytes expected = {'M', 'V', 'P', 'L', 1, 0, 0, 0, 5, 'a', '.', 't', 'x', 't',
                          0,   0,   0,   1,   2, 3, 4, 5, 0, 0,   0,   0,   0,   0,
                          0,   2,   0,   0,   0, 0, 0, 0, 0, 2,   'h', 'i'};
  EXPECT_EQ(payload, expected);
  // Pack with zero size and default compression must give the same bytes, so the defaults match
  // the explicit Stored call above.
  EXPECT_EQ(Pack(data, {"dir/a.txt", Time(std::chrono::seconds(0x0102030405)), 0, {}}).value(),
            expected);
}

// One round-trip case: whether Gzip is requested, and the compression the payload is expected to
// record.
struct RoundTrip {
  const char* what;
  Bytes data;
  bool askCompression;
  Compression expected;
};

// Lets gtest print a case by its label instead of dumping its data bytes.
void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.what;
}

class PayloadRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(PayloadRoundTripTest, OpensToWhatWasPacked) {
  const RoundTrip& c = GetParam();
  const Metadata meta{"report.pdf", Time(std::chrono::seconds(1712345678)), 12345,
                      c.askCompression ? Compression::Gzip : Compression::Stored};
  const Bytes payload = packed(c.data, meta);
  if (c.expected == Compression::Stored) {
    // A stored payload has an exact size: 33 header bytes, 10 for "report.pdf", then the data;
    // 100000 bytes of text stored gives 100043.
    EXPECT_EQ(payload.size(), 33 + 10 + c.data.size());
  } else {
    EXPECT_LT(payload.size(), 33 + 10 + c.data.size());
  }
  // Offset 5 is the compression byte, written after the four magic bytes and the version.
  EXPECT_EQ(payload[5], static_cast<uint8_t>(c.expected));

  auto opened = Open(payload, kZeros);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->Name, "report.pdf");
  EXPECT_EQ(opened->ModTime, meta.ModTime);
  EXPECT_EQ(opened->Size, c.data.size());
  EXPECT_EQ(opened->Compression, c.expected);
  EXPECT_EQ(opened->Data, c.data);
  EXPECT_FALSE(opened->Signer.has_value());
}

// The expectations show that asking for Gzip is not enough: empty, one-byte, random and
// already-compressed data all come back Stored, and only text stays compressed. The lambda turns
// each label into the test name, so labels must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PayloadRoundTripTest,
    ::testing::Values(RoundTrip{"empty", {}, false, Compression::Stored},
                      RoundTrip{"empty_asked", {}, true, Compression::Stored},
                      RoundTrip{"one_byte", {'z'}, false, Compression::Stored},
                      RoundTrip{"one_byte_asked", {'z'}, true, Compression::Stored},
                      RoundTrip{"text", textLike(100000), false, Compression::Stored},
                      RoundTrip{"text_asked", textLike(100000), true, Compression::Gzip},
                      RoundTrip{"multi_mib_text", textLike(3 << 20), true, Compression::Gzip},
                      RoundTrip{"multi_mib_random", randomBytes(3 << 20), true,
                                Compression::Stored},
                      RoundTrip{"already_gzip", gz(textLike(50000)), true, Compression::Stored}),
    [](const auto& tp) { return std::string(tp.param.what); });

// Times are whole seconds, written as a signed 64-bit big-endian count; -1 becomes eight 0xff
// bytes.
TEST(PayloadTest, ModificationTimeInWholeSeconds) {
  struct Case {
    int64_t seconds;
    Bytes encoded;
  };
  const Case cases[] = {
      {-62135596800, {0xff, 0xff, 0xff, 0xf1, 0x88, 0x6e, 0x09, 0x00}},  // the zero time
      {-1, Bytes(8, 0xff)},
      {0, Bytes(8, 0)},
      {253402300799, {0, 0, 0, 0x3a, 0xff, 0xf4, 0x41, 0x7f}},  // 9999-12-31 23:59:59
  };
  for (const Case& c : cases) {
    const Time t{std::chrono::seconds(c.seconds)};
    // With the one-character name "t", the time field starts at 4 + 3 + 2 + 1 = 10 and ends before
    // 18.
    const Bytes payload = packed({}, {"t", t, 0, {}});
    EXPECT_EQ(Bytes(payload.begin() + 10, payload.begin() + 18), c.encoded) << c.seconds;
    auto opened = Open(payload, kZeros);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->ModTime.time_since_epoch().count(), c.seconds);
  }
  // kZeroTime must equal the first case, so that case also covers the library's zero time.
  EXPECT_EQ(kZeroTime.time_since_epoch().count(), -62135596800);
}

TEST(PayloadTest, NamesAreSanitisedBothWays) {
  // Windows-style separators are stripped on packing too, leaving only the last component.
  EXPECT_EQ(Open(packed({'x'}, {"C:\\Users\\me\\report.pdf", {}, 0, {}}), kZeros)->Name,
            "report.pdf");
  EXPECT_EQ(Open(packed({'x'}, {"", {}, 0, {}}), kZeros)->Name, "payload.bin");
  // Names over the 1024-byte limit are cut when packing, giving 33 + 1024 + 1 data byte; the same
  // name written raw is refused on opening instead, as name_length_1025 shows.
  EXPECT_EQ(packed({'x'}, {std::string(1500, 'n'), {}, 0, {}}).size(), 33 + 1024 + 1u);

  // A payload made elsewhere with an unsafe name is sanitised on reading.
  for (const auto& [raw, safe] :
       std::vector<std::pair<std::string, std::string>>{{"../../etc/passwd", "passwd"},
                                                        {"con.txt", "payload.bin"},
                                                        {"a\tb", "payload.bin"},
                                                        {"x/", "x"}}) {
    // Raw bypasses PackWith, so these names reach the payload as given and only Open's sanitising
    // changes them.
    Raw r;
    r.name = raw;
    auto opened = Open(r.bytes(), kZeros);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->Name, safe) << raw;
  }
}

// Three gzip members back to back, the middle one empty, must decode as one stream. size is set to
// the combined 8000 bytes because Raw would otherwise declare the compressed length.
TEST(PayloadTest, MultiMemberGzipBodyOpens) {
  const Bytes a = textLike(3000);
  const Bytes b = textLike(5000);
  Raw r;
  r.compression = 1;
  r.body = concat({gz(a), gz({}), gz(b)});
  r.size = a.size() + b.size();
  auto opened = Open(r.bytes(), kZeros);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->Data, concat({a, b}));
  EXPECT_EQ(opened->Compression, Compression::Gzip);
}

struct OpenFailure {
  const char* what;
  Bytes payload;
  // Points at the error kind object, such as ErrMalformedPayload, that Is must match.
  const ErrorKind* kind;
  std::string message;
};

void PrintTo(const OpenFailure& c, std::ostream* os) {
  *os << c.what;
}

class PayloadOpenFailureTest : public ::testing::TestWithParam<OpenFailure> {};

// Both the kind and the exact text are checked, so rewording a message breaks the matching case
// here.
TEST_P(PayloadOpenFailureTest, IsRefusedWithItsMessage) {
  const OpenFailure& c = GetParam();
  auto opened = Open(c.payload, kZeros);
  ASSERT_FALSE(opened) << c.what;
  EXPECT_TRUE(Is(opened.error(), *c.kind)) << opened.error().text();
  EXPECT_EQ(opened.error().text(), c.message);
}

const std::string kMalformed = "container: malformed payload: ";
const std::string kUnsupported = "container: unsupported payload: ";

// Starts from a valid default Raw and applies one change, so each case differs from a valid
// payload only where its lambda says.
Raw with(const std::function<void(Raw&)>& change) {
  Raw r;
  change(r);
  return r;
}

std::vector<OpenFailure> openFailures() {
  const Bytes valid = Raw{}.bytes();
  // Pairs of changed fields pin the order of checks: magic before version, version before
  // compression, compression before flags, and the signature before name length or body length.
  // The 9-byte prefix check comes first, so 8 bytes fails it while 9 bytes reaches the metadata
  // check. metadata_one_short stops at 40 bytes, while the block for "file.txt" ends at 9 + 8 + 24
  // = 41. The 1 << 40 ceiling is inclusive: exactly that much passes on to the body-length check,
  // and one more is refused for either length field.
  std::vector<OpenFailure> cases = {
      {"empty", {}, &ErrMalformedPayload, kMalformed + "0 bytes is shorter than the prefix"},
      {"eight_bytes", Bytes(valid.begin(), valid.begin() + 8), &ErrMalformedPayload,
       kMalformed + "8 bytes is shorter than the prefix"},
      {"bad_magic", with([](Raw& r) { r.magic = "MVPK"; }).bytes(), &ErrMalformedPayload,
       kMalformed + "bad magic"},
      {"bad_magic_before_version", with([](Raw& r) {
                                     // Lower-case magic with a bad version still reports bad
                                     // magic, not the version.
                                     r.magic = "mvpl";
                                     r.version = 9;
                                   }).bytes(),
       &ErrMalformedPayload, kMalformed + "bad magic"},
      {"version_2", with([](Raw& r) { r.version = 2; }).bytes(), &ErrUnsupportedPayload,
       kUnsupported + "payload version 2, this build reads 1"},
      {"version_0_before_compression", with([](Raw& r) {
                                         r.version = 0;
                                         r.compression = 7;
                                         r.flags = 4;
                                       }).bytes(),
       &ErrUnsupportedPayload, kUnsupported + "payload version 0, this build reads 1"},
      {"compression_2", with([](Raw& r) { r.compression = 2; }).bytes(), &ErrUnsupportedPayload,
       kUnsupported + "compression 2"},
      {"compression_255_before_flags", with([](Raw& r) {
                                         r.compression = 255;
                                         r.flags = 0x80;
                                       }).bytes(),
       &ErrUnsupportedPayload, kUnsupported + "compression 255"},
      {"flags_2", with([](Raw& r) { r.flags = 2; }).bytes(), &ErrUnsupportedPayload,
       kUnsupported + "unknown payload flags 0x2"},
      {"flags_0x81", with([](Raw& r) { r.flags = 0x81; }).bytes(), &ErrUnsupportedPayload,
       kUnsupported + "unknown payload flags 0x81"},
      {"flags_only_prefix", Bytes{'M', 'V', 'P', 'L', 1, 0, 0x10, 0, 0}, &ErrUnsupportedPayload,
       kUnsupported + "unknown payload flags 0x10"},
      {"signed_6581_bytes",
       [] {
         // Sets only the flags byte to signed and pads with zeros to 6581 bytes, which is still
         // too short to hold the signature trailer.
         Bytes b = Raw{}.bytes();
         b[6] = 1;
         b.resize(6581, 0);
         return b;
       }(),
       &ErrMalformedPayload, kMalformed + "payload claims a signature but is too short"},
      {"signed_prefix_only", Bytes{'M', 'V', 'P', 'L', 1, 0, 1, 0, 0}, &ErrMalformedPayload,
       kMalformed + "payload claims a signature but is too short"},
      {"signature_checked_before_the_rest",
       [] {
         // Signed flag and a zero trailer, plus an over-long name and a wrong body length: the
         // Ed25519 refusal shows the signature is checked before either mismatch is seen.
         Raw r;
         r.flags = 1;
         r.name = std::string(1025, 'n');
         r.bodyLength = 7;
         return concat({r.bytes(), Bytes(kTrailerSize, 0)});
       }(),
       &crypt::ErrBadSignature, "crypt: signature does not verify: Ed25519 half"},
      {"name_length_1025", with([](Raw& r) { r.name = std::string(1025, 'n'); }).bytes(),
       &ErrMalformedPayload, kMalformed + "name length 1025 exceeds 1024"},
      {"name_length_65535_short", Bytes{'M', 'V', 'P', 'L', 1, 0, 0, 0xff, 0xff},
       &ErrMalformedPayload, kMalformed + "name length 65535 exceeds 1024"},
      {"nine_bytes", Bytes(valid.begin(), valid.begin() + 9), &ErrMalformedPayload,
       kMalformed + "truncated metadata block"},
      {"metadata_one_short", Bytes(valid.begin(), valid.begin() + 9 + 8 + 23), &ErrMalformedPayload,
       kMalformed + "truncated metadata block"},
      {"name_longer_than_payload", with([](Raw& r) { r.nameLength = 1024; }).bytes(),
       &ErrMalformedPayload, kMalformed + "truncated metadata block"},
      {"body_length_over_ceiling",
       with([](Raw& r) { r.bodyLength = (uint64_t{1} << 40) + 1; }).bytes(), &ErrMalformedPayload,
       kMalformed + "declared size exceeds the 1099511627776 byte ceiling"},
      {"size_over_ceiling", with([](Raw& r) { r.size = ~uint64_t{0}; }).bytes(),
       &ErrMalformedPayload, kMalformed + "declared size exceeds the 1099511627776 byte ceiling"},
      {"ceiling_itself_accepted", with([](Raw& r) { r.bodyLength = uint64_t{1} << 40; }).bytes(),
       &ErrMalformedPayload, kMalformed + "body declares 1099511627776 bytes, 3 are present"},
      {"one_extra_byte", concat({valid, Bytes{0}}), &ErrMalformedPayload,
       kMalformed + "body declares 3 bytes, 4 are present"},
      {"one_byte_missing", Bytes(valid.begin(), valid.end() - 1), &ErrMalformedPayload,
       kMalformed + "body declares 3 bytes, 2 are present"},
      {"stored_size_mismatch", with([](Raw& r) { r.size = 4; }).bytes(), &ErrMalformedPayload,
       kMalformed + "recovered 3 bytes, metadata declares 4"},
      {"gzip_shorter_than_size", with([](Raw& r) {
                                   r.compression = 1;
                                   r.body = gz({'a', 'b'});
                                   r.size = 3;
                                 }).bytes(),
       &ErrMalformedPayload, kMalformed + "recovered 2 bytes, metadata declares 3"},
      {"gzip_header", with([](Raw& r) { r.compression = 1; }).bytes(), &ErrMalformedPayload,
       kMalformed + "gzip header: unexpected EOF"},
      {"gzip_empty_body", with([](Raw& r) {
                            // With an empty body the gzip reader meets EOF before any header byte,
                            // which gives a different message from the three-byte body above.
                            r.compression = 1;
                            r.body = {};
                            r.size = 0;
                          }).bytes(),
       &ErrMalformedPayload, kMalformed + "gzip header: EOF"},
      {"gzip_body", with([](Raw& r) {
                      // Flips one bit eight bytes from the end, in the CRC-32 of the gzip trailer,
                      // so the data inflates but the checksum fails.
                      r.compression = 1;
                      r.body = gz(textLike(100));
                      r.body[r.body.size() - 8] ^= 1;
                      r.size = 100;
                    }).bytes(),
       &ErrMalformedPayload, kMalformed + "gzip body: gzip: invalid checksum"},
      {"gzip_bomb", with([](Raw& r) {
                      // Four MiB of zeros compress small, but the error shows Open refuses once
                      // output passes the declared 10 bytes.
                      r.compression = 1;
                      r.body = gz(Bytes(4 << 20, 0));
                      r.size = 10;
                    }).bytes(),
       &ErrMalformedPayload, kMalformed + "compressed body expands past the declared 10 bytes"},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Checks, PayloadOpenFailureTest, ::testing::ValuesIn(openFailures()),
                         [](const auto& tp) { return std::string(tp.param.what); });

// Signed payloads, with real identities.
class SignedPayloadTest : public ::testing::Test {
 protected:
  // Generates both identities once for the whole suite; a() and b() dereference them, so they are
  // valid only between suite setup and teardown.
  static void SetUpTestSuite() {
    a_ = std::make_unique<crypt::PrivateIdentity>(crypt::GenerateIdentity().value());
    b_ = std::make_unique<crypt::PrivateIdentity>(crypt::GenerateIdentity().value());
  }
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
  }
  static const crypt::PrivateIdentity& a() { return *a_; }
  static const crypt::PrivateIdentity& b() { return *b_; }

 private:
  static std::unique_ptr<crypt::PrivateIdentity> a_;
  static std::unique_ptr<crypt::PrivateIdentity> b_;
};
std::unique_ptr<crypt::PrivateIdentity> SignedPayloadTest::a_;
std::unique_ptr<crypt::PrivateIdentity> SignedPayloadTest::b_;

TEST_F(SignedPayloadTest, VerifiesOnlyForTheRecipientItWasSignedTo) {
  const Fingerprint fpA = a().Public().Fingerprint();
  const Fingerprint fpB = b().Public().Fingerprint();
  const Bytes data = textLike(20000);
  // Signed by B, sealed to A.
  const Bytes payload = packed(data, {"n.txt", {}, 0, Compression::Gzip}, {&b(), fpA});
  EXPECT_EQ(payload[6], 1);
  const auto signerBytes = b().Public().Bytes();
  // The trailer starts with the signer's public identity bytes.
  ASSERT_GT(payload.size(), kTrailerSize);
  EXPECT_TRUE(std::equal(signerBytes.begin(), signerBytes.end(),
                         payload.end() - static_cast<ptrdiff_t>(kTrailerSize)));

  auto opened = Open(payload, fpA);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->Data, data);
  EXPECT_EQ(opened->Compression, Compression::Gzip);
  ASSERT_TRUE(opened->Signer.has_value());
  EXPECT_TRUE(std::ranges::equal(opened->Signer->Bytes(), signerBytes));
  EXPECT_TRUE(*opened->Signer == b().Public());

  // Both the zero fingerprint and the signer's own fingerprint fail, so the recipient fingerprint
  // is part of what verifies.
  for (const Fingerprint& wrong : {kZeros, fpB}) {
    auto refused = Open(payload, wrong);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), crypt::ErrBadSignature)) << refused.error().text();
  }
}

TEST_F(SignedPayloadTest, PassphraseContainersUseZeros) {
  for (const Bytes& data : {Bytes{}, Bytes{'1'}, randomBytes(70000)}) {
    const Bytes payload = packed(data, {"p", {}, 0, Compression::Gzip}, {&a(), kZeros});
    // 33 header bytes, 1 for the name "p", the data unchanged, then the trailer; Gzip was asked,
    // but the size shows none of these bodies is kept compressed.
    EXPECT_EQ(payload.size(), 33 + 1 + data.size() + kTrailerSize);
    auto opened = Open(payload, kZeros);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->Data, data);
    EXPECT_EQ(opened->Signer->Fingerprint(), a().Public().Fingerprint());
    // Signed to the zero fingerprint, the payload is refused when opened with the signer's own
    // fingerprint.
    EXPECT_FALSE(Open(payload, a().Public().Fingerprint()));
  }
}

TEST_F(SignedPayloadTest, TamperingIsRefused) {
  const Bytes payload = packed(textLike(1000), {"t.txt", {}, 0, {}}, {&a(), kZeros});
  // Start of the trailer, from which the key and signature cases are placed.
  const size_t trailer = payload.size() - kTrailerSize;
  const std::string ed = "crypt: signature does not verify: Ed25519 half";
  const std::string dsa = "crypt: signature does not verify: ML-DSA half";
  struct Case {
    const char* what;
    size_t offset;
    std::string message;
  };
  // Each case flips the low bit of one byte. Only the magic is checked before the signature; a
  // flip in the record or in either signer key fails the Ed25519 half, so the ML-DSA message
  // appears only for the last byte.
  const Case cases[] = {
      {"magic", 0, kMalformed + "bad magic"},
      {"name", 9, ed},
      {"time", 9 + 5, ed},
      {"body", 60, ed},
      {"last body byte", trailer - 1, ed},
      {"signer's Ed25519 key", trailer + 1216, ed},
      {"signer's ML-DSA key", trailer + 3000, ed},  // the signed message holds the signer
      {"Ed25519 half", trailer + 3200 + 5, ed},
      {"ML-DSA half", payload.size() - 1, dsa},
  };
  for (const Case& c : cases) {
    Bytes bad = payload;
    bad[c.offset] ^= 0x01;
    auto refused = Open(bad, kZeros);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().text(), c.message) << c.what;
  }
  // One byte cut off the end, or one added: the trailer moves and nothing verifies.
  for (const Bytes& bad :
       {Bytes(payload.begin(), payload.end() - 1), concat({payload, Bytes{0}})}) {
    // One byte fewer or more shifts where the trailer is read from, so either the signer bytes
    // fail to parse or the signature fails.
    auto refused = Open(bad, kZeros);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), crypt::ErrBadSignature) ||
                Is(refused.error(), crypt::ErrMalformedIdentity))
        << refused.error().text();
  }

  // A signer identity that does not parse is reported as such, before any verification.
  Bytes badKey = payload;
  // Overwrites 12 bytes starting 32 into the trailer; the expected error names the identity's
  // ML-KEM component and comes before any signature check.
  for (size_t i = trailer + 32; i < trailer + 32 + 12; ++i) badKey[i] = 0xff;
  auto refused = Open(badKey, kZeros);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), crypt::ErrMalformedIdentity)) << refused.error().text();
  EXPECT_TRUE(refused.error().text().starts_with("crypt: malformed identity: ML-KEM component: "))
      << refused.error().text();

  // Clearing the signed flag leaves the trailer as unexplained body bytes.
  Bytes unflagged = payload;
  // With the flag cleared, Open treats the payload as unsigned, so the 1000 stored text bytes plus
  // the whole trailer count as body and the length check fails.
  unflagged[6] = 0;
  auto asUnsigned = Open(unflagged, kZeros);
  ASSERT_FALSE(asUnsigned);
  EXPECT_EQ(asUnsigned.error().text(), kMalformed + "body declares 1000 bytes, " +
                                           std::to_string(1000 + kTrailerSize) + " are present");
}

TEST_F(SignedPayloadTest, ChecksAfterTheSignatureSeeThePayloadWithoutItsTrailer) {
  // A correctly signed record with one stray byte after its body: the signature verifies, the
  // body check then fails on the record without its trailer.
  Raw r;
  r.flags = 1;
  Bytes record = concat({r.bytes(), Bytes{0x55}});
  // Signs the record with its stray 0x55 byte, then appends the signer bytes and the signature
  // block, signer first as the earlier test checks.
  auto block = crypt::Sign(record, &a(), kZeros);
  ASSERT_TRUE(block) << block.error().text();
  const auto signer = a().Public().Bytes();
  record.insert(record.end(), signer.begin(), signer.end());
  record.insert(record.end(), block->begin(), block->end());
  auto opened = Open(record, kZeros);
  ASSERT_FALSE(opened);
  // The 4 bytes present show the body check runs on the record with the trailer removed but the
  // stray byte kept.
  EXPECT_EQ(opened.error().text(), kMalformed + "body declares 3 bytes, 4 are present");
}

}  // namespace
}  // namespace morvantile::container
