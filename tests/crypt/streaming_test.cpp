// The streaming sealer and opener against a plain chunk-by-chunk reference: the same container
// bytes for every plaintext length around chunk and batch boundaries and every way of cutting
// the plaintext into pieces, and the same plaintext or the same error for every damage.
#include "crypt/streaming.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/io.h"
#include "crypt/primitives.h"
#include "crypt_fixtures.h"

namespace morvantile::crypt {
namespace {

using namespace morvantile::crypt::testing;

// 1024 is the smallest chunk size the sealer accepts (RefusesWhatSealRefuses checks that 1023 is
// refused), so chunk and batch boundaries come after only a few bytes.
constexpr uint32_t kChunk = 1024;
constexpr std::string_view kPass = "stream sesame";

// ---- the reference: one chunk after another over whole buffers ----

Bytes referenceSeal(std::span<const uint8_t> plain, const NewHeader& made) {
  // Builds the container as the header bytes followed by one record per chunk: a 4-byte length,
  // then the chunk sealed under its index and a final-chunk flag. The streaming sealer must
  // produce exactly these bytes.
  auto cipher = newChunkWriter(made.header, made.masterKey);
  EXPECT_TRUE(cipher);
  Bytes out = *made.header.MarshalBinary();
  const size_t c = made.header.ChunkSize;
  // An empty plaintext still gets one empty chunk, so every container ends with a chunk marked
  // final. Otherwise the count rounds up: 1025 bytes with c = 1024 gives (1025 + 1023) / 1024 = 2
  // chunks, the second holding 1 byte, while exactly 1024 bytes gives one.
  const size_t n = plain.empty() ? 1 : (plain.size() + c - 1) / c;
  for (size_t i = 0; i < n; ++i) {
    const size_t begin = i * c;
    const size_t end = std::min(begin + c, plain.size());
    // The sealed chunk is the plaintext piece plus the AEAD tag.
    Bytes sealed(end - begin + kAeadTagSize);
    // Only the last chunk is sealed as final, which lets an opener tell a stream cut at a chunk
    // boundary from a complete one.
    cipher->seal(plain.subspan(begin, end - begin), static_cast<uint32_t>(i), i == n - 1, sealed);
    const size_t at = out.size();
    // Grows the buffer by the 4-byte length field before writeU32 fills it in place; referenceOpen
    // reads it back as big-endian.
    out.resize(at + 4);
    writeU32(out, at, static_cast<uint32_t>(sealed.size()));
    out.insert(out.end(), sealed.begin(), sealed.end());
  }
  return out;
}

// Opens a container the plain way, with its checks in a fixed order. The streaming reader and Open
// must give the same plaintext, or the same error text and kind, so the order of these checks
// decides which error each damaged container is expected to yield.
Result<Bytes> referenceOpen(std::span<const uint8_t> container, std::span<const uint8_t> pass) {
  auto parsed = ParseHeader(container);
  if (!parsed) return fail(parsed.error());
  auto key = masterKeyFor(parsed->header, pass, nullptr);
  if (!key) return fail(key.error());
  auto cipher = newChunkWriter(parsed->header, *key);
  if (!cipher) return fail(cipher.error());
  std::span<const uint8_t> rest = container.subspan(parsed->consumed);
  Bytes out;
  const uint64_t maxSealed = uint64_t{parsed->header.ChunkSize} + kAeadTagSize;
  for (uint64_t i = 0;; ++i) {
    // Running out exactly at a chunk boundary means no final chunk was seen, as with drop_last or
    // header_only.
    if (rest.empty()) return fail(ErrTruncatedStream);
    if (rest.size() < 4) {
      return fail(ErrTruncatedStream,
                  fmt::format("{} trailing bytes are not a chunk length", rest.size()));
    }
    // The length field is decoded big-endian.
    const uint32_t length =
        uint32_t{rest[0]} << 24 | uint32_t{rest[1]} << 16 | uint32_t{rest[2]} << 8 | rest[3];
    // Both range checks come before the presence check, so a declared length such as 0xffffffff is
    // reported as a malformed header rather than as truncation.
    if (length < kAeadTagSize) {
      return fail(ErrMalformedHeader,
                  fmt::format("chunk {} declares {} bytes, below the {}-byte tag", i, length, 16));
    }
    if (length > maxSealed) {
      return fail(ErrMalformedHeader,
                  fmt::format("chunk {} declares {} bytes, above the {}-byte maximum", i, length,
                              maxSealed));
    }
    // rest.size() is at least 4 here, so the subtraction cannot wrap.
    if (length > rest.size() - 4) {
      return fail(ErrTruncatedStream, fmt::format("chunk {} declares {} bytes, {} are present", i,
                                                  length, rest.size() - 4));
    }
    // Room for the plaintext only; the tag does not reach the output.
    Bytes piece(length - kAeadTagSize);
    bool last = false;
    // The flag is not stored with the chunk, so each chunk is opened first as non-final and then
    // as final. One that opens under neither flag is an authentication failure, and one that opens
    // only as final ends the stream.
    if (!cipher->open(rest.subspan(4, length), static_cast<uint32_t>(i), false, piece)) {
      if (!cipher->open(rest.subspan(4, length), static_cast<uint32_t>(i), true, piece)) {
        return fail(ErrAuthFailed, fmt::format("chunk {}", i));
      }
      last = true;
    }
    out.insert(out.end(), piece.begin(), piece.end());
    rest = rest.subspan(4 + length);
    if (last) {
      // Bytes after the final chunk are refused as an authentication failure rather than ignored;
      // the append_ damages hit this.
      if (!rest.empty()) {
        return fail(ErrAuthFailed,
                    fmt::format("{} bytes follow the end-of-stream chunk", rest.size()));
      }
      return out;
    }
  }
}

// Each test container gets a passphrase header with the cheap kFastKdf settings and kChunk-byte
// chunks unless a chunk size is given.
NewHeader freshHeader(uint32_t chunk = kChunk) {
  auto made = newPassphraseHeader(bytesOf(kPass), chunk, kFastKdf);
  EXPECT_TRUE(made);
  return std::move(*made);
}

// SealWriter::FromHeader takes a NewHeader, while the caller's copy is const and still needed by
// the reference, so the master key is cloned rather than moved.
NewHeader copyOf(const NewHeader& made) {
  return NewHeader{made.header, made.masterKey.clone()};
}

// Hands out its bytes in pieces of pseudo-random length (1 to `most`).
class TricklingSource final : public ByteSource {
 public:
  TricklingSource(std::span<const uint8_t> data, size_t most, uint32_t seed)
      : data_(data), most_(most), rng_(seed) {}
  Result<size_t> Read(std::span<uint8_t> into) override {
    // most must be at least 1; with most = 1, every read yields a single byte.
    const size_t want = std::uniform_int_distribution<size_t>(1, most_)(rng_);
    // Once the data is used up, every further read returns 0.
    const size_t n = std::min({want, into.size(), data_.size()});
    std::copy_n(data_.begin(), n, into.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t most_;
  std::mt19937 rng_;
};

// Opens through OpenReader the way a program reads a file: Begin parses the header from the
// trickling source, Unlock derives the key, then Read runs until it returns 0. The first error
// anywhere is passed back unchanged.
Result<Bytes> streamOpen(std::span<const uint8_t> container, StreamTuning tuning, size_t most,
                         uint32_t seed) {
  TricklingSource source(container, most, seed);
  auto reader = OpenReader::Begin(source, tuning);
  if (!reader) return fail(reader.error());
  if (auto st = (*reader)->Unlock(bytesOf(kPass), nullptr); !st) return fail(st.error());
  Bytes out;
  // 777 does not divide 1024, so reads start and end at shifting places within chunks.
  std::vector<uint8_t> buffer(777);
  while (true) {
    auto n = (*reader)->Read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// ---- sealing: the reference's bytes, however the plaintext is cut ----

enum class Cut { Whole, Bytes, ChunkSized, Random };

// One parameter set: the plaintext size, how it is cut into Write calls, and the worker count.
struct SealCase {
  size_t size;
  Cut cut;
  unsigned workers;
};

std::string sealCaseName(const ::testing::TestParamInfo<SealCase>& info) {
  // Kept in the order of Cut so the cast picks the right name; for example {1025, Random, 3} is
  // named "1025_Random_3workers".
  static const char* const kCuts[] = {"Whole", "Bytes", "ChunkSized", "Random"};
  return fmt::format("{}_{}_{}workers", info.param.size, kCuts[static_cast<int>(info.param.cut)],
                     info.param.workers);
}

class SealWriterBytes : public ::testing::TestWithParam<SealCase> {};

// Four chunks a batch, so batch boundaries come as quickly as chunk boundaries.
constexpr StreamTuning smallBatches(unsigned workers) {
  return StreamTuning{workers, 4 * kChunk};
}

TEST_P(SealWriterBytes, EqualTheReference) {
  const SealCase& tc = GetParam();
  // Seeding the pattern with the size gives each size different contents.
  const Bytes plain = pattern(tc.size, static_cast<uint32_t>(tc.size) + 3);
  const NewHeader made = freshHeader();
  const Bytes want = referenceSeal(plain, made);

  Bytes got;
  VectorSink sink(got);
  auto writer = SealWriter::FromHeader(copyOf(made), sink, smallBatches(tc.workers));
  ASSERT_TRUE(writer) << writer.error().text();
  // Seeded by the size, so the Random cuts repeat from run to run.
  std::mt19937 rng(static_cast<uint32_t>(tc.size));
  size_t at = 0;
  while (at < plain.size()) {
    size_t n = plain.size() - at;
    if (tc.cut == Cut::Bytes) n = 1;
    if (tc.cut == Cut::ChunkSized) n = std::min<size_t>(n, kChunk);
    // Random pieces of up to 3000 bytes cross chunk boundaries, and sometimes batch boundaries, in
    // the middle of a write.
    if (tc.cut == Cut::Random)
      n = std::min<size_t>(n, std::uniform_int_distribution<size_t>(1, 3000)(rng));
    ASSERT_TRUE((*writer)->Write(std::span<const uint8_t>(plain).subspan(at, n)));
    at += n;
  }
  ASSERT_TRUE((*writer)->Finish());
  EXPECT_EQ((*writer)->PlaintextSize(), plain.size());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_FALSE((*writer)->Write(plain));  // nothing after the end
}

// Sizes sit on and next to chunk and batch boundaries. Each size runs under every cut with 1 and 3
// workers, except that one-byte writes stop above batch + 1. That gives 13 × 4 × 2 − 3 × 2 = 98
// cases.
std::vector<SealCase> sealCases() {
  const size_t c = kChunk, batch = 4 * kChunk;
  std::vector<SealCase> out;
  for (size_t size : {size_t{0}, size_t{1}, c - 1, c, c + 1, 3 * c, 3 * c + 7, batch - 1, batch,
                      batch + 1, 2 * batch, 2 * batch + 1, 5 * batch + 333}) {
    for (Cut cut : {Cut::Whole, Cut::Bytes, Cut::ChunkSized, Cut::Random}) {
      if (cut == Cut::Bytes && size > batch + 1) continue;
      for (unsigned workers : {1u, 3u}) out.push_back({size, cut, workers});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Sizes, SealWriterBytes, ::testing::ValuesIn(sealCases()), sealCaseName);

// Batches large enough to be shared between threads: the same bytes, and the same plaintext
// back, at the batch edges too.
TEST(SealWriter, ParallelBatchesEqualTheReference) {
  // Batches of 512 chunks. The sizes are exactly one batch, one byte more, and 1500 chunks plus 9
  // bytes, which ends in a partly filled third batch.
  const StreamTuning tuning{3, 512 * kChunk};
  for (size_t size : {size_t{512 * kChunk}, size_t{512 * kChunk + 1}, size_t{1500 * kChunk + 9}}) {
    const Bytes plain = pattern(size, 21);
    const NewHeader made = freshHeader();
    const Bytes want = referenceSeal(plain, made);
    Bytes got;
    VectorSink sink(got);
    auto writer = SealWriter::FromHeader(copyOf(made), sink, tuning);
    ASSERT_TRUE(writer);
    // Writes of 100000 bytes line up with neither chunks nor batches.
    for (size_t at = 0; at < size; at += 100000) {
      ASSERT_TRUE((*writer)->Write(
          std::span<const uint8_t>(plain).subspan(at, std::min<size_t>(100000, size - at))));
    }
    ASSERT_TRUE((*writer)->Finish());
    EXPECT_TRUE(got == want) << size;
    auto opened = streamOpen(got, tuning, 1 << 20, 4);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(*opened == plain);
    Bytes damaged = got;
    // Taking the header as 56 bytes, this flips a bit 9 bytes into chunk 400's record. That is
    // past its 4-byte length and inside the sealed bytes, and the reader must name that chunk.
    damaged[56 + 400 * (kChunk + 20) + 9] ^= 4;
    auto refused = streamOpen(damaged, tuning, 1 << 20, 4);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "crypt: authentication failed: chunk 400");
  }
}

// Larger chunks and the default tuning: the container Seal makes, and a hybrid header.
TEST(SealWriter, DefaultTuningAndHybrid) {
  const Bytes plain = pattern(3 * 65536 + 5, 9);
  for (bool hybrid : {false, true}) {
    // Chunks of 65536 bytes: 3 × 65536 + 5 bytes makes three full chunks and a 5-byte last one.
    auto made = hybrid ? newHybridHeader(identityA().Public(), 65536)
                       : newPassphraseHeader(bytesOf(kPass), 65536, kFastKdf);
    ASSERT_TRUE(made);
    const Bytes want = referenceSeal(plain, *made);
    Bytes got;
    VectorSink sink(got);
    // With no tuning argument, the writer's default tuning is used.
    auto writer = SealWriter::FromHeader(copyOf(*made), sink);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->Write(plain));
    ASSERT_TRUE((*writer)->Finish());
    EXPECT_TRUE(got == want) << hybrid;
    // The hybrid container opens with the identity and no passphrase; the passphrase one is
    // reopened with the passphrase instead.
    auto opened = Open(got, {}, &identityA());
    if (!hybrid) opened = Open(got, bytesOf(kPass), nullptr);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(*opened == plain);
  }
}

TEST(SealWriter, RefusesWhatSealRefuses) {
  Bytes out;
  VectorSink sink(out);
  SealOptions none;
  auto writer = SealWriter::New(none, sink);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(), "crypt: seal needs either a passphrase or a recipient");
  SealOptions small;
  small.Passphrase = bytesOf(kPass);
  small.ChunkSize = 1023;
  writer = SealWriter::New(small, sink);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().text(), "crypt: chunk size 1023 is outside [1024, 16777216]");
  EXPECT_TRUE(out.empty());  // nothing written before the options pass
}

// A sink that fails after a number of bytes, as a full disk does.
class FullSink final : public ByteSink {
 public:
  explicit FullSink(size_t room) : room_(room) {}
  // A write that does not fit is refused whole and uses none of the remaining room.
  Status Write(std::span<const uint8_t> data) override {
    if (data.size() > room_) return fail(Error::plain("write out: no space left on device"));
    room_ -= data.size();
    return {};
  }

 private:
  size_t room_;
};

TEST(SealWriter, SinkErrorsComeBackAndStick) {
  // Room for 56 bytes and four full records of kChunk + 20 bytes, about one batch under
  // smallBatches, so the failure comes partway through the 20-chunk write.
  FullSink sink(56 + 4 * (kChunk + 20));
  auto writer = SealWriter::FromHeader(freshHeader(), sink, smallBatches(2));
  ASSERT_TRUE(writer);
  const Bytes plain = pattern(20 * kChunk);
  auto st = (*writer)->Write(plain);
  ASSERT_FALSE(st);
  // The sink's error comes back unchanged, with no crypt prefix.
  EXPECT_EQ(st.error().text(), "write out: no space left on device");
  // Once a write has failed, the writer refuses further writes and Finish as well.
  EXPECT_FALSE((*writer)->Write(plain));
  EXPECT_FALSE((*writer)->Finish());
}

// ---- opening: the reference's plaintext or error, whatever the damage ----

struct Damage {
  std::string name;
  std::function<void(Bytes&)> apply;
};

// Builds named damages for a container with a header of `header` bytes and `chunks` chunks, all
// full except the last. Each full chunk takes stride bytes: the 4-byte length, the chunk, and its
// 16-byte tag.
std::vector<Damage> damages(size_t header, size_t chunks) {
  const size_t stride = kChunk + 20;
  std::vector<Damage> out;
  out.push_back({"intact", [](Bytes&) {}});
  // Cuts from the end land in the last chunk's tag, in its length field, and in whole chunks
  // further back.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{4}, size_t{20}, stride - 1, stride, stride + 2,
                     5 * stride, 9 * stride + 4}) {
    out.push_back({fmt::format("cut_{}", cut), [=](Bytes& b) { b.resize(b.size() - cut); }});
  }
  for (size_t extra : {size_t{1}, size_t{4}, size_t{5000}}) {
    out.push_back(
        {fmt::format("append_{}", extra), [=](Bytes& b) { b.resize(b.size() + extra, 7); }});
  }
  // With smallBatches, chunks 3 and 4 lie on either side of a batch boundary. The lengths tried
  // are below a tag, exactly a tag (an empty chunk), the largest allowed, one over it, and the
  // largest uint32.
  for (size_t chunk : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, chunks - 1}) {
    const size_t at = header + chunk * stride;
    for (uint32_t length : {15u, 16u, kChunk + 16, kChunk + 17, 0xffffffffu}) {
      out.push_back(
          {fmt::format("length_{}_{}", chunk, length), [=](Bytes& b) { writeU32(b, at, length); }});
    }
    // Byte 100 of the record lies inside the sealed bytes.
    out.push_back({fmt::format("flip_{}", chunk), [=](Bytes& b) { b[at + 100] ^= 1; }});
  }
  // Both chunks are full, so the swap keeps every length valid and only the chunk indices
  // disagree.
  out.push_back({"swap_3_4", [=](Bytes& b) {
                   std::swap_ranges(b.begin() + static_cast<ptrdiff_t>(header + 3 * stride),
                                    b.begin() + static_cast<ptrdiff_t>(header + 4 * stride),
                                    b.begin() + static_cast<ptrdiff_t>(header + 4 * stride));
                 }});
  out.push_back({"drop_last", [=](Bytes& b) { b.resize(header + (chunks - 1) * stride); }});
  out.push_back({"drop_middle", [=](Bytes& b) {
                   b.erase(b.begin() + static_cast<ptrdiff_t>(header + 4 * stride),
                           b.begin() + static_cast<ptrdiff_t>(header + 5 * stride));
                 }});
  out.push_back({"header_only", [=](Bytes& b) { b.resize(header); }});
  // 40 bytes is shorter than the header.
  out.push_back({"short_header", [=](Bytes& b) { b.resize(40); }});
  return out;
}

TEST(OpenReader, SameOutcomeAsTheReferenceForEveryDamage) {
  // Eleven chunks: ten full ones and a 300-byte last one.
  const size_t chunks = 11;
  const Bytes plain = pattern((chunks - 1) * kChunk + 300, 5);
  const NewHeader made = freshHeader();
  const Bytes sealed = referenceSeal(plain, made);
  uint32_t seed = 1;
  for (const Damage& d : damages(56, chunks)) {
    SCOPED_TRACE(d.name);
    Bytes damaged = sealed;
    d.apply(damaged);
    const Result<Bytes> want = referenceOpen(damaged, bytesOf(kPass));
    // The intact container must open, so the table cannot pass by failing everywhere.
    if (d.name == "intact") {
      ASSERT_TRUE(want);
    }
    const Result<Bytes> whole = Open(damaged, bytesOf(kPass), nullptr);
    // The tunings range from StreamTuning{1, 0}, through small batches with 1 and 3 workers, to
    // batches of one chunk fed one byte at a time. seed++ gives each run its own trickle.
    for (const auto& [tuning, most] :
         {std::pair{StreamTuning{1, 0}, size_t{1} << 20}, std::pair{smallBatches(1), size_t{500}},
          std::pair{smallBatches(3), size_t{5000}},
          std::pair{StreamTuning{2, kChunk}, size_t{1}}}) {
      const Result<Bytes> got = streamOpen(damaged, tuning, most, seed++);
      for (const Result<Bytes>* r : {&got, &whole}) {
        // Success or failure must agree first; then plaintexts are compared, or errors by both
        // text and kind.
        ASSERT_EQ(r->has_value(), want.has_value()) << (r->has_value() ? "" : r->error().text());
        if (want) {
          EXPECT_TRUE(**r == *want);
        } else {
          EXPECT_EQ(r->error().text(), want.error().text());
          EXPECT_EQ(r->error().kind(), want.error().kind());
        }
      }
    }
  }
}

TEST(OpenReader, WrongPassphraseAndLockedReads) {
  const NewHeader made = freshHeader();
  const Bytes sealed = referenceSeal(pattern(3000), made);
  SpanSource source(sealed);
  auto reader = OpenReader::Begin(source);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->header().ChunkSize, kChunk);
  // Next before Unlock is refused.
  auto early = (*reader)->Next();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "crypt: container read before it was unlocked");
  // Unlock accepts a wrong passphrase; the mismatch shows up later as an authentication failure on
  // the first chunk.
  ASSERT_TRUE((*reader)->Unlock(bytesOf("not it"), nullptr));
  auto next = (*reader)->Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "crypt: authentication failed: chunk 0");
  EXPECT_TRUE(Is(next.error(), ErrAuthFailed));
}

TEST(OpenReader, RoundTripsThroughTheStreamingSealer) {
  // Sizes: empty, one chunk, one batch, and 100 chunks plus a byte.
  for (size_t size : {size_t{0}, size_t{kChunk}, size_t{4 * kChunk}, size_t{100 * kChunk + 1}}) {
    const Bytes plain = pattern(size, 77);
    Bytes sealed;
    VectorSink sink(sealed);
    SealOptions options;
    options.Passphrase = bytesOf(kPass);
    options.KDF = kFastKdf;
    options.ChunkSize = kChunk;
    auto writer = SealWriter::New(options, sink, smallBatches(2));
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->Write(plain));
    ASSERT_TRUE((*writer)->Finish());
    auto opened = streamOpen(sealed, smallBatches(2), 3000, 3);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_TRUE(*opened == plain) << size;
  }
}

}  // namespace
}  // namespace morvantile::crypt
