// Packing from files and unpacking into files: PackWith's bytes, Open's data or Open's error
// for every payload, multi-member bodies, and the bounds of inflation.
#include "container/payload_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <unistd.h>

#include <random>
#include <string>

#include "common/io.h"
#include "container/gzip.h"
#include "container/gzip_stream.h"
#include "crypt/identity.h"
#include "crypt/sign.h"
#include "support/support.h"

namespace morvantile::container {
namespace {

using Bytes = std::vector<uint8_t>;

// The same word salad as the gzip tests use, with two more words and a seed, so different texts
// can be made.
Bytes textLike(size_t n, uint32_t seed = 7) {
  static const std::string words[] = {"sealed ",   "frame ", "payload ", "cell ", "grey ",
                                      "identity ", "chunk ", "\n",       "of ",   "the "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const std::string& w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Text-like data that level-9 compression gets through quickly: one block over and over.
Bytes repeatedText(size_t n, uint32_t seed = 7) {
  // A period of 4096 bytes is well inside deflate's 32 KiB window, so every later block matches in
  // full.
  const Bytes block = textLike(4096, seed);
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = block[i % block.size()];
  return out;
}

// Incompressible bytes, repeatable for a given seed.
Bytes randomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// One identity is generated on first use and shared by every test, so all signatures here come
// from the same key.
const crypt::PrivateIdentity& signer() {
  static const crypt::PrivateIdentity id = *crypt::GenerateIdentity();
  return id;
}

// A fixed fingerprint passed to both signing and opening throughout this file.
crypt::Fingerprint recipientValue() {
  crypt::Fingerprint f{};
  f.fill(0x5a);
  return f;
}

// A file holding `data`, open for reading.
class InputFile {
 public:
  // path_ is built from dir_, which works only because dir_ is declared first and is therefore
  // constructed first.
  explicit InputFile(const Bytes& data) : path_(dir_ / "input.bin") {
    morvantile::testing::writeBytes(path_, data);
    fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd_);
  }
  int fd() const { return fd_.get(); }
  std::string path() const { return path_.string(); }

 private:
  morvantile::testing::TempDir dir_;
  std::filesystem::path path_;
  // Declared last, so the descriptor is closed before the folder member is destroyed.
  UniqueFd fd_;
};

// Packs through a real file into memory. It checks the reported PayloadSize against the bytes
// written and Size against the input, and passes workers on as StreamOptions::Workers.
Result<Bytes> packFile(const Bytes& data, const Metadata& meta, const PackOptions& options,
                       unsigned workers = 0) {
  InputFile in(data);
  Bytes out;
  VectorSink sink(out);
  StreamOptions stream;
  stream.Workers = workers;
  auto packed = PackFile(in.fd(), in.path(), meta, options, sink, stream);
  if (!packed) return fail(packed.error());
  EXPECT_EQ(packed->PayloadSize, out.size());
  EXPECT_EQ(packed->Size, data.size());
  return out;
}

// Hands out its bytes in pseudo-random pieces.
class TricklingSource final : public ByteSource {
 public:
  // most caps each piece and must be at least 1 for the distribution to be valid.
  TricklingSource(std::span<const uint8_t> data, size_t most, uint32_t seed)
      : data_(data), most_(most), rng_(seed) {}
  Result<size_t> Read(std::span<uint8_t> into) override {
    // Each piece is a random 1 to most bytes, cut to the room given and to what is left. Once the
    // data runs out it returns 0.
    const size_t n = std::min(
        {std::uniform_int_distribution<size_t>(1, most_)(rng_), into.size(), data_.size()});
    std::copy_n(data_.begin(), n, into.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t most_;
  std::mt19937 rng_;
};

struct Opened {
  Unpacked meta;
  Bytes data;
};

// Unpacks through a trickling source into a scratch file in a temporary folder, then reads the
// whole file back. A short read makes value_or(0) unequal to the size, which fails the check.
Result<Opened> openTo(std::span<const uint8_t> payload, const crypt::Fingerprint& fingerprint,
                      size_t most = size_t{1} << 20, uint32_t seed = 1) {
  morvantile::testing::TempDir dir;
  auto out = ScratchFile(dir.path().string());
  EXPECT_TRUE(out);
  TricklingSource source(payload, most, seed);
  StreamOptions stream;
  stream.ScratchDir = dir.path().string();
  auto unpacked = OpenTo(source, fingerprint, out->get(), stream);
  if (!unpacked) return fail(unpacked.error());
  // The scratch file's length, found by seeking to its end, is how many bytes OpenTo wrote.
  const off_t end = ::lseek(out->get(), 0, SEEK_END);
  Bytes data(static_cast<size_t>(end));
  EXPECT_EQ(ReadAt(out->get(), data, 0, "out").value_or(0), data.size());
  return Opened{std::move(*unpacked), std::move(data)};
}

// ---- packing: PackWith's bytes ----

struct PackCase {
  std::string name;
  Bytes data;
  bool compress;
};

TEST(PackFile, MakesPackWithsBytes) {
  // The cases sit around kMemberSize: exactly one member, 12345 bytes past two members, and one
  // byte past one member of random data.
  const size_t m = kMemberSize;
  const PackCase cases[] = {
      {"empty", {}, true},
      {"one byte", {'x'}, true},
      {"text", textLike(100000), true},
      {"text stored", textLike(100000), false},
      {"random, compression asked", randomBytes(70000), true},
      {"text of one member exactly", repeatedText(m), true},
      {"text of three members", repeatedText(2 * m + 12345, 3), true},
      {"random of two members", randomBytes(m + 1, 2), true},
  };
  Metadata meta;
  meta.Name = "dir/notes.txt";
  meta.ModTime = Time(std::chrono::seconds(1614834367));
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.name);
    meta.Compression = c.compress ? Compression::Gzip : Compression::Stored;
    // PackWith over the whole buffer gives the expected bytes, and the file path must reproduce
    // them exactly with one worker and with three.
    auto want = PackWith(c.data, meta, PackOptions{});
    ASSERT_TRUE(want) << want.error().text();
    for (unsigned workers : {1u, 3u}) {
      auto got = packFile(c.data, meta, PackOptions{}, workers);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_TRUE(*got == *want) << workers;
    }
    // The expected payload must also open back to the input.
    auto back = Open(*want, recipientValue());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->Data == c.data);
  }
}

TEST(PackFile, SignedPayloadsVerifyAndMatchPackWith) {
  Metadata meta;
  meta.Name = "signed.bin";
  meta.Compression = Compression::Gzip;
  PackOptions options;
  options.Signer = &signer();
  options.RecipientFingerprint = recipientValue();
  // Includes empty input and data just over one member, so signing covers both the empty case and
  // multi-member bodies.
  for (const Bytes& data :
       {Bytes{}, textLike(3000), randomBytes(9000), repeatedText(kMemberSize + 7)}) {
    auto want = PackWith(data, meta, options);
    auto got = packFile(data, meta, options);
    ASSERT_TRUE(want && got);
    ASSERT_EQ(got->size(), want->size());
    // Everything but the hedged ML-DSA half is the same.
    const size_t dsa = crypt::kSignatureBlockSize - 64;
    EXPECT_TRUE(std::equal(got->begin(), got->end() - static_cast<ptrdiff_t>(dsa), want->begin()));
    auto back = Open(*got, recipientValue());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(back->Data == data);
    ASSERT_TRUE(back->Signer);
    EXPECT_EQ(back->Signer->Fingerprint(), signer().Public().Fingerprint());
  }
}

TEST(PackFile, RefusesWhatIsNotARegularFile) {
  morvantile::testing::TempDir dir;
  // O_DIRECTORY gives a descriptor for the folder itself, which PackFile must reject, naming it by
  // the path text it was given.
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  Bytes out;
  VectorSink sink(out);
  auto packed = PackFile(fd.get(), "somewhere", Metadata{}, PackOptions{}, sink);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), "container: somewhere is not a regular file");
}

// ---- multi-member bodies ----

TEST(MultiMember, BodiesOfSeveralMembersInflate) {
  // A body of three members, as PackWith makes for data longer than two members.
  const Bytes data = repeatedText(2 * kMemberSize + 999, 5);
  Metadata meta;
  meta.Compression = Compression::Gzip;
  auto payload = PackWith(data, meta, PackOptions{});
  ASSERT_TRUE(payload);
  // Byte 5 is the compression field in craft's layout, and 1 is gzip, so a gzip body follows.
  ASSERT_EQ((*payload)[5], 1);
  // The body starts after the prefix, the name and the metadata. This assumes an empty name is
  // written as payload.bin.
  const size_t bodyStart = kPrefixSize + std::string("payload.bin").size() + kMetadataSize;
  const std::span<const uint8_t> body = std::span<const uint8_t>(*payload).subspan(bodyStart);
  // Walk the members with libdeflate to count them.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Each member must inflate into kMemberSize bytes, or libdeflate reports no room and the
  // assertion fails. used tells where the next member starts.
  Bytes scratch(kMemberSize);
  size_t at = 0, members = 0;
  while (at < body.size()) {
    size_t used = 0, made = 0;
    ASSERT_EQ(libdeflate_gzip_decompress_ex(d, body.data() + at, body.size() - at, scratch.data(),
                                            scratch.size(), &used, &made),
              LIBDEFLATE_SUCCESS);
    at += used;
    ++members;
  }
  libdeflate_free_decompressor(d);
  // 2 * kMemberSize + 999 bytes make two full members and a third member of 999 bytes.
  EXPECT_EQ(members, 3u);
  // The whole-body reader and the streaming one both give the data back.
  auto whole = gzipDecompress(body, data.size());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(*whole == data);
  auto opened = openTo(*payload, recipientValue(), 100000);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(opened->data == data);
  // Members from elsewhere, an empty one among them, are read the same.
  Bytes a = *gzipCompress(textLike(5000, 1)), b = *gzipCompress({}),
        c = *gzipCompress(textLike(7000, 2));
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), c.begin(), c.end());
  Bytes expected = textLike(5000, 1);
  const Bytes second = textLike(7000, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  Bytes gotBack;
  VectorSink sink(gotBack);
  // The limit equals the expected size exactly, which the inflater must accept; the empty middle
  // member adds no bytes.
  auto inflater = GzipInflater::New(sink, expected.size());
  ASSERT_TRUE(inflater);
  ASSERT_TRUE((*inflater)->Update(joined));
  ASSERT_TRUE((*inflater)->Finish());
  EXPECT_TRUE(gotBack == expected);
}

// ---- the streaming inflater against the whole-body reader ----

TEST(GzipInflater, SameFaultsAndBoundsAsTheWholeBodyReader) {
  // good inflates to 5000 bytes, so the declared sizes below run from far under it, through two
  // short, one short and exact, to well above it.
  const Bytes good = *gzipCompress(textLike(5000));
  const Bytes two = [&] {
    Bytes b = good;
    b.insert(b.end(), good.begin(), good.end());
    return b;
  }();
  std::vector<std::pair<std::string, Bytes>> bodies = {
      {"empty", {}},
      {"one byte", {0x1f}},
      {"nine bytes", Bytes(good.begin(), good.begin() + 9)},
      {"not gzip", Bytes(40, 'x')},
      {"header only", Bytes(good.begin(), good.begin() + 10)},
      {"no trailer", Bytes(good.begin(), good.end() - 8)},
      {"cut trailer", Bytes(good.begin(), good.end() - 3)},
      {"good", good},
      {"two members", two},
      {"junk after",
       [&] {
         Bytes b = good;
         b.push_back(0);
         b.push_back(0);
         return b;
       }()},
      {"cut second member", Bytes(two.begin(), two.end() - 30)},
      {"name without end", {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'}},
  };
  // Flips two bits (0x21) at every 97th byte, so the damage falls all across the member.
  for (size_t i = 0; i < good.size(); i += 97) {
    Bytes flipped = good;
    flipped[i] ^= 0x21;
    bodies.push_back({fmt::format("flip {}", i), flipped});
  }
  for (const auto& [name, body] : bodies) {
    for (uint64_t declared : {uint64_t{0}, uint64_t{4998}, uint64_t{4999}, uint64_t{5000},
                              uint64_t{10000}, uint64_t{1} << 40}) {
      SCOPED_TRACE(name + " declared " + std::to_string(declared));
      auto want = gzipDecompress(body, declared);
      Bytes got;
      VectorSink sink(got);
      // A limit of declared + 1 lets the inflater produce the one byte too many that the
      // whole-body reader reports as expanding past the declared size.
      auto inflater = GzipInflater::New(sink, declared + 1);
      ASSERT_TRUE(inflater);
      // Seeded from the case, so each case gets its own repeatable split into pieces of 1 to 40
      // bytes.
      std::mt19937 rng(static_cast<uint32_t>(declared + body.size()));
      Status st;
      for (size_t at = 0; at < body.size() && st;) {
        const size_t n = std::min<size_t>(body.size() - at, rng() % 40 + 1);
        st = (*inflater)->Update(std::span<const uint8_t>(body).subspan(at, n));
        at += n;
      }
      // Finish is called only when no overflow stopped the stream; after an overflow the rest of
      // the stream is not judged.
      if (st && !(*inflater)->overflowed()) st = (*inflater)->Finish();
      if (want) {
        ASSERT_TRUE(st) << st.error().text();
        ASSERT_FALSE((*inflater)->overflowed());
        EXPECT_TRUE(got == *want);
      } else if (Is(want.error(), ErrMalformedPayload) &&
                 want.error().text().find("expands past") != std::string::npos) {
        // Where the whole-body reader reports expansion past the limit, the inflater raises no
        // error but must have written exactly declared + 1 bytes. For good with declared 4999,
        // that is 5000 bytes.
        EXPECT_TRUE(st);
        EXPECT_TRUE((*inflater)->overflowed() || (*inflater)->produced() == declared + 1);
        EXPECT_EQ(got.size(), declared + 1);
      } else {
        // Any other fault must give the very same text as the whole-body reader.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().text(), want.error().text());
      }
    }
  }
}

TEST(GzipInflater, BombStopsAtTheDeclaredSize) {
  const Bytes member = *gzipCompress(Bytes(16u << 20, 0));
  size_t written = 0;
  // Counts the bytes it is handed and keeps none of them.
  struct Counting final : ByteSink {
    size_t& n;
    explicit Counting(size_t& count) : n(count) {}
    Status Write(std::span<const uint8_t> d) override {
      n += d.size();
      return {};
    }
  } sink(written);
  auto inflater = GzipInflater::New(sink, 1000);
  ASSERT_TRUE(inflater);
  // Each Update succeeds even after the limit is hit; the overflow shows only through
  // overflowed().
  for (int i = 0; i < 64; ++i) ASSERT_TRUE((*inflater)->Update(member));
  EXPECT_TRUE((*inflater)->overflowed());
  // The sink sees exactly the limit of 1000 bytes, not one byte more.
  EXPECT_EQ(written, 1000u);
}

// ---- unpacking: Open's data or Open's error ----

// A payload assembled field by field, signed over what precedes the trailer when asked.
Bytes craft(uint8_t compression, bool sign, size_t nameLength, uint64_t size, uint64_t bodyLength,
            const Bytes& body, uint8_t flags = 0xff, uint8_t version = 1) {
  // The layout is four magic bytes, then version, compression, flags and a two-byte big-endian
  // name length. After these come the name, then modification time, data size and body length as
  // big-endian 64-bit values, then the body. A flags value of 0xff means 1 when signing and 0 when
  // not; any other value is written as given.
  Bytes p = {'M',
             'V',
             'P',
             'L',
             version,
             compression,
             flags != 0xff ? flags : static_cast<uint8_t>(sign ? 1 : 0),
             static_cast<uint8_t>(nameLength >> 8),
             static_cast<uint8_t>(nameLength)};
  // The name bytes cycle through a to z.
  for (size_t i = 0; i < nameLength; ++i) p.push_back(static_cast<uint8_t>('a' + i % 26));
  for (uint64_t v : {uint64_t{1614834367}, size, bodyLength}) {
    for (int s = 56; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(v >> s));
  }
  p.insert(p.end(), body.begin(), body.end());
  // The signature covers every byte written so far, and the signer's public key and the signature
  // block follow it.
  if (sign) {
    auto block = crypt::Sign(p, &signer(), recipientValue());
    EXPECT_TRUE(block);
    const auto pub = signer().Public().Bytes();
    p.insert(p.end(), pub.begin(), pub.end());
    p.insert(p.end(), block->begin(), block->end());
  }
  return p;
}

TEST(OpenTo, SameDataOrErrorAsOpen) {
  // Every variant is built for small and large data, unsigned and signed. Each changes one thing:
  // a declared size, a length, the name length, the flags, the version, the compression or a body
  // byte.
  const Bytes small = textLike(200), large = textLike(300000, 4);
  const Bytes smallGz = *gzipCompress(small), largeGz = *gzipCompress(large);
  std::vector<std::pair<std::string, Bytes>> payloads;
  for (bool sign : {false, true}) {
    const std::string s = sign ? " signed" : "";
    for (const auto& [label, data, gz] :
         {std::tuple{"small", small, smallGz}, std::tuple{"large", large, largeGz}}) {
      const std::string l = std::string(label) + s;
      payloads.push_back({l + " stored", craft(0, sign, 8, data.size(), data.size(), data)});
      payloads.push_back({l + " gzip", craft(1, sign, 8, data.size(), gz.size(), gz)});
      // Declared one byte short or long. The gzip cases probe the inflation bound, and the stored
      // ones a length mismatch.
      payloads.push_back(
          {l + " gzip declared short", craft(1, sign, 8, data.size() - 1, gz.size(), gz)});
      payloads.push_back(
          {l + " gzip declared long", craft(1, sign, 8, data.size() + 1, gz.size(), gz)});
      payloads.push_back(
          {l + " stored declared long", craft(0, sign, 8, data.size() + 1, data.size(), data)});
      payloads.push_back(
          {l + " body length short", craft(0, sign, 8, data.size(), data.size() - 1, data)});
      payloads.push_back(
          {l + " body length long", craft(0, sign, 8, data.size(), data.size() + 1, data)});
      // Names of 1025 and 1024 bytes, one on each side of 1024.
      payloads.push_back({l + " long name", craft(0, sign, 1025, data.size(), data.size(), data)});
      payloads.push_back(
          {l + " longest name", craft(0, sign, 1024, data.size(), data.size(), data)});
      // Declares one byte more than 2^40.
      payloads.push_back(
          {l + " ceiling", craft(0, sign, 8, (uint64_t{1} << 40) + 1, data.size(), data)});
      Bytes corrupt = gz;
      // Changes the byte halfway through the compressed body.
      corrupt[gz.size() / 2] ^= 0x55;
      payloads.push_back(
          {l + " corrupt gzip", craft(1, sign, 8, data.size(), corrupt.size(), corrupt)});
      payloads.push_back({l + " flags 3", craft(0, sign, 8, data.size(), data.size(), data, 3)});
      payloads.push_back(
          {l + " version 2", craft(0, sign, 8, data.size(), data.size(), data, 0xff, 2)});
      payloads.push_back({l + " compression 2", craft(2, sign, 8, data.size(), data.size(), data)});
      Bytes tampered = craft(0, sign, 8, data.size(), data.size(), data);
      // With an 8-byte name the body starts at byte 41 (9 prefix bytes, the name, then 24 metadata
      // bytes), so byte 60 is body byte 19.
      tampered[60] ^= 1;
      payloads.push_back({l + " tampered body", tampered});
      Bytes badTrailer = craft(1, sign, 8, data.size(), gz.size(), gz);
      // When signed, 100 bytes from the end lies in the appended key and signature, which together
      // are longer than that.
      badTrailer[badTrailer.size() - 100] ^= 1;
      payloads.push_back({l + " tampered end", badTrailer});
    }
  }
  const Bytes signedLarge = craft(0, true, 8, large.size(), large.size(), large);
  // Cutting the last byte leaves the signature block one byte short.
  payloads.push_back({"signed, trailer cut", Bytes(signedLarge.begin(), signedLarge.end() - 1)});
  // The signed flag is set with nothing after the metadata.
  payloads.push_back({"signed flag, too short", craft(0, false, 0, 0, 0, {}, 1)});
  // The body is declared as 10 bytes, which leaves 6990 bytes where the key and signature go.
  payloads.push_back({"signed flag, bad identity", craft(0, false, 0, 10, 10, Bytes(7000, 0), 1)});
  payloads.push_back({"empty", {}});
  // Eight bytes end inside the nine-byte fixed prefix, before the name length is complete.
  payloads.push_back({"eight bytes", {'M', 'V', 'P', 'L', 1, 0, 0, 0}});
  payloads.push_back({"bad magic", [] {
                        Bytes p = craft(0, false, 3, 5, 5, Bytes(5, 1));
                        p[0] = 'X';
                        return p;
                      }()});
  // A name length of 4 with only two name bytes present and no metadata.
  payloads.push_back({"truncated metadata", Bytes{'M', 'V', 'P', 'L', 1, 0, 0, 0, 4, 'a', 'b'}});
  payloads.push_back({"empty data", craft(0, false, 8, 0, 0, {})});

  uint32_t seed = 1;
  for (const auto& [name, payload] : payloads) {
    SCOPED_TRACE(name);
    // Both the agreed fingerprint and a default-constructed one, so signed payloads are opened
    // with and without the value they were signed for.
    for (const crypt::Fingerprint& fp : {recipientValue(), crypt::Fingerprint{}}) {
      auto want = Open(payload, fp);
      // Pieces of up to 1 MiB, 7000 and 33 bytes cut the payload across its field boundaries in
      // different places, and seed++ gives each call its own pattern.
      for (size_t most : {size_t{1} << 20, size_t{7000}, size_t{33}}) {
        auto got = openTo(payload, fp, most, seed++);
        // The streaming path must succeed exactly when Open does; it must then agree field by
        // field, or else fail with the same text.
        ASSERT_EQ(got.has_value(), want.has_value())
            << (got ? "" : got.error().text()) << (want ? "" : want.error().text());
        if (want) {
          EXPECT_TRUE(got->data == want->Data);
          EXPECT_EQ(got->meta.Name, want->Name);
          EXPECT_EQ(got->meta.ModTime, want->ModTime);
          EXPECT_EQ(got->meta.Size, want->Size);
          EXPECT_EQ(got->meta.Compression, want->Compression);
          EXPECT_EQ(got->meta.Signer.has_value(), want->Signer.has_value());
        } else {
          EXPECT_EQ(got.error().text(), want.error().text());
        }
      }
    }
  }
}

// A source that fails after some bytes, as an opener whose stream turns out truncated: its
// error wins over any fault of the payload, as it would for a whole container.
TEST(OpenTo, TheSourcesErrorWins) {
  class FailingSource final : public ByteSource {
   public:
    explicit FailingSource(Bytes data) : data_(std::move(data)) {}
    Result<size_t> Read(std::span<uint8_t> into) override {
      // At the end it fails instead of returning 0, as a truncated stream would.
      if (at_ == data_.size())
        return fail(Error::plain("crypt: stream ends without an end-of-stream marker"));
      const size_t n = std::min(into.size(), data_.size() - at_);
      std::copy_n(data_.begin() + static_cast<ptrdiff_t>(at_), n, into.begin());
      at_ += n;
      return n;
    }

   private:
    Bytes data_;
    size_t at_ = 0;
  };
  Bytes bad = craft(0, false, 8, 10, 10, Bytes(10, 1));
  // Breaking the magic gives the payload a fault of its own, which must not hide the source's
  // error.
  bad[0] = 'X';
  for (const Bytes& payload : {bad, craft(0, false, 8, 10, 10, Bytes(10, 1))}) {
    FailingSource source(payload);
    morvantile::testing::TempDir dir;
    auto out = ScratchFile(dir.path().string());
    ASSERT_TRUE(out);
    auto got = OpenTo(source, recipientValue(), out->get());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "crypt: stream ends without an end-of-stream marker");
  }
}

TEST(OpenTo, PackFileRoundTrips) {
  Metadata meta;
  meta.Name = "round.txt";
  meta.Compression = Compression::Gzip;
  PackOptions options;
  options.Signer = &signer();
  options.RecipientFingerprint = recipientValue();
  // Data spanning three members and incompressible data must both come back with the signer known.
  for (const Bytes& data : {repeatedText(kMemberSize * 2 + 5), randomBytes(100000, 3)}) {
    auto payload = packFile(data, meta, options);
    ASSERT_TRUE(payload);
    auto opened = openTo(*payload, recipientValue());
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(opened->data == data);
    EXPECT_EQ(opened->meta.Name, "round.txt");
    ASSERT_TRUE(opened->meta.Signer);
  }
}

}  // namespace
}  // namespace morvantile::container
