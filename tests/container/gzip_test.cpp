/*
 * Exercises the gzip helpers against streams built in memory. gzipCompress must write a bare
 * 10-byte header and round-trip. gzipCompressWithin returns no bytes when the compressed form does
 * not fit its limit. gzipDecompress must read any conforming header and any run of members, reject
 * each malformed stream with one exact error text, and refuse output past the declared size.
 * gzipInflateAtMost is checked for where it stops and how much room it allocates. Every input
 * comes from a fixed seed, so each run sees the same bytes.
 */
#include "container/gzip.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "container/errors.h"

namespace morvantile::container {
namespace {

using Bytes = std::vector<uint8_t>;

// Word salad from a fixed seed: it compresses like prose and is the same on every run. The reserve
// covers the last word running past n before the cut.
Bytes textLike(size_t n) {
  static const std::string words[] = {"sealed ", "frame ",    "payload ", "cell ",
                                      "grey ",   "identity ", "chunk ",   "\n"};
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(n + 16);
  while (out.size() < n) {
    const std::string& w = words[rng() % std::size(words)];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

// Incompressible bytes; the seed picks a distinct but repeatable sequence.
Bytes randomBytes(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A failed compression is recorded as a test failure and yields an empty vector, so the calling
// test goes on.
Bytes gz(const Bytes& data) {
  auto r = gzipCompress(data);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Bytes();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The same member with a header that carries every optional field (extra, name, comment and
// a header checksum), to show that any conforming header is read.
Bytes withFullHeader(const Bytes& member, bool breakHeaderCrc = false) {
  // The flag byte sets FHCRC, FEXTRA, FNAME and FCOMMENT together in a ten-byte fixed header.
  Bytes header = {0x1f, 0x8b, 8, 0x02 | 0x04 | 0x08 | 0x10, 1, 2, 3, 4, 0, 3};
  // The extra field is a two-byte little-endian length of 4, followed by four bytes of data.
  const Bytes extra = {4, 0, 'a', 'b', 'c', 'd'};
  header.insert(header.end(), extra.begin(), extra.end());
  for (const char* s : {"file.txt", "a comment"}) {
    // Copies each string with its terminating NUL, which is what ends the name and comment fields.
    header.insert(header.end(), s, s + std::char_traits<char>::length(s) + 1);
  }
  // The header checksum is the low 16 bits of the CRC-32 of every header byte before it, stored
  // little-endian by the next two pushes.
  uint32_t crc = libdeflate_crc32(0, header.data(), header.size()) & 0xffff;
  if (breakHeaderCrc) crc ^= 1;
  header.push_back(static_cast<uint8_t>(crc));
  header.push_back(static_cast<uint8_t>(crc >> 8));
  // Skips the member's own 10-byte header, which gz writes with no optional fields, and keeps its
  // deflate data and 8-byte trailer.
  header.insert(header.end(), member.begin() + 10, member.end());
  return header;
}

TEST(GzipTest, CompressWritesAnEmptyHeaderAndRoundTrips) {
  for (const Bytes& data : {Bytes{}, Bytes{'x'}, textLike(300000), randomBytes(70000)}) {
    const Bytes packed = gz(data);
    // No member can be shorter than 18 bytes, the 10-byte header plus the 8-byte trailer, even for
    // empty data.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1f);
    EXPECT_EQ(packed[1], 0x8b);
    EXPECT_EQ(packed[2], 8);
    EXPECT_EQ(packed[3], 0) << "no name, comment or extra field";
    EXPECT_EQ(Bytes(packed.begin() + 4, packed.begin() + 8), Bytes(4, 0)) << "modification time 0";
    auto back = gzipDecompress(packed, data.size());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data);
  }
  EXPECT_LT(gz(textLike(300000)).size(), 300000u / 4);
}

TEST(GzipTest, CompressWithinGivesUpPastTheLimit) {
  const Bytes random = randomBytes(50000);
  // Random data cannot shrink by even one byte, so nothing comes back.
  auto none = gzipCompressWithin(random, random.size() - 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const Bytes text = textLike(50000);
  auto some = gzipCompressWithin(text, text.size() - 1);
  ASSERT_TRUE(some);
  ASSERT_TRUE(some->has_value());
  // Text does shrink, and what comes back is exactly gzipCompress's output.
  EXPECT_EQ(**some, gz(text));

  // Empty input under a limit of 0 also gives nothing, since even an empty member takes 18 bytes.
  auto empty = gzipCompressWithin({}, 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST(GzipTest, DecompressFailures) {
  const Bytes good = gz(textLike(5000));
  Bytes badCrc = good;
  // The trailer holds the CRC-32 of the data at size-8 and the data length at size-4. Damaging
  // either one gives the same checksum error.
  badCrc[badCrc.size() - 8] ^= 1;
  Bytes badLength = good;
  badLength[badLength.size() - 4] ^= 1;
  Bytes badMagic = good;
  badMagic[1] = 0x8c;
  Bytes badMethod = good;
  badMethod[2] = 7;
  Bytes reservedFlag = good;
  // 0x20 is one of the reserved flag bits.
  reservedFlag[3] = 0x20;
  Bytes corrupt = good;
  corrupt[10] = 0xff;  // block type 3 does not exist
  const Bytes notGzip(40, 'x');

  struct Case {
    const char* what;
    Bytes body;
    const char* message;
  };
  // Faults in the first member's header carry the "gzip header" prefix. Everything later,
  // including a second member's header, carries "gzip body".
  const std::string kind = "container: malformed payload: ";
  const Case cases[] = {
      {"empty", {}, "gzip header: EOF"},
      {"one byte", {0x1f}, "gzip header: unexpected EOF"},
      {"nine header bytes", Bytes(good.begin(), good.begin() + 9), "gzip header: unexpected EOF"},
      {"not gzip", notGzip, "gzip header: gzip: invalid header"},
      {"bad magic", badMagic, "gzip header: gzip: invalid header"},
      {"bad method", badMethod, "gzip header: gzip: invalid header"},
      {"reserved flag", reservedFlag, "gzip header: gzip: invalid header"},
      {"header checksum", withFullHeader(good, true), "gzip header: gzip: invalid header"},
      {"name without end",
       {0x1f, 0x8b, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'},
       "gzip header: unexpected EOF"},
      {"header only", Bytes(good.begin(), good.begin() + 10), "gzip body: flate: corrupt input"},
      {"corrupt data", corrupt, "gzip body: flate: corrupt input"},
      {"corrupt crc", badCrc, "gzip body: gzip: invalid checksum"},
      {"corrupt length", badLength, "gzip body: gzip: invalid checksum"},
      {"truncated trailer", Bytes(good.begin(), good.end() - 3), "gzip body: unexpected EOF"},
      {"no trailer", Bytes(good.begin(), good.end() - 8), "gzip body: unexpected EOF"},
      {"two junk bytes after", concat({good, Bytes{0, 0}}), "gzip body: unexpected EOF"},
      {"junk member after", concat({good, notGzip}), "gzip body: gzip: invalid header"},
      {"cut second member", concat({good, Bytes(good.begin(), good.begin() + 12)}),
       "gzip body: flate: corrupt input"},
  };
  for (const Case& c : cases) {
    // The declared 5000 is the good data's length, so each case can fail only through its own
    // fault.
    auto r = gzipDecompress(c.body, 5000);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrMalformedPayload)) << c.what;
    EXPECT_EQ(r.error().text(), kind + c.message) << c.what;
  }
}

TEST(GzipTest, AnyConformingStreamIsRead) {
  const Bytes a(1000, 'a');
  const Bytes b(500, 'b');
  const Bytes both = concat({a, b});
  struct Case {
    const char* what;
    Bytes body;
    Bytes expected;
  };
  const Case cases[] = {
      {"full header", withFullHeader(gz(a)), a},
      {"three members with an empty one", concat({gz(a), gz({}), gz(b)}), both},
      {"member with full header second", concat({gz(a), withFullHeader(gz(b))}), both},
      {"only an empty member", gz({}), {}},
  };
  for (const Case& c : cases) {
    auto r = gzipDecompress(c.body, c.expected.size());
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

TEST(GzipTest, DeclaredSizeBounds) {
  const Bytes data = textLike(4096);
  // Two members of 1000 and 3096 bytes, so a limit can land inside the first member, at its end,
  // or inside the second.
  const Bytes body = concat(
      {gz(Bytes(data.begin(), data.begin() + 1000)), gz(Bytes(data.begin() + 1000, data.end()))});
  // Exactly the declared size, or less (the caller checks the exact length).
  for (uint64_t declared : {uint64_t{4096}, uint64_t{4097}, uint64_t{1} << 40}) {
    auto r = gzipDecompress(body, declared);
    ASSERT_TRUE(r) << declared;
    EXPECT_EQ(*r, data);
  }
  // One byte too many, the limit falling inside either member.
  for (uint64_t declared : {uint64_t{4095}, uint64_t{999}, uint64_t{1000}, uint64_t{0}}) {
    // At 1000 the first member fits exactly and the second member's first byte is the one too
    // many. At 0 the very first byte already is.
    auto r = gzipDecompress(body, declared);
    ASSERT_FALSE(r) << declared;
    EXPECT_EQ(r.error().text(),
              "container: malformed payload: compressed body expands past the declared " +
                  std::to_string(declared) + " bytes");
  }
}

TEST(GzipTest, BombStopsOneBytePastTheDeclaredSize) {
  // 64 members of 16 MiB of zeros: 1 GiB once inflated, about a megabyte compressed.
  const Bytes member = gz(Bytes(16u << 20, 0));
  Bytes bomb;
  for (int i = 0; i < 64; ++i) bomb.insert(bomb.end(), member.begin(), member.end());
  // Keeps the input small, so the test rests on expansion rather than on a large input.
  ASSERT_LT(bomb.size(), 2u << 20);

  auto r = gzipDecompress(bomb, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "container: malformed payload: compressed body expands past the declared 10 bytes");

  // The inflation itself: exactly declared + 1 bytes of room, no more, and it stopped there.
  for (uint64_t limit : {uint64_t{11}, uint64_t{(16u << 20) + 1}, uint64_t{(16u << 20) * 3}}) {
    auto inflated = gzipInflateAtMost(bomb, limit);
    ASSERT_TRUE(inflated) << inflated.error().text();
    EXPECT_TRUE(inflated->overflowed);
    EXPECT_EQ(inflated->data.size(), limit);
    // A capacity equal to the limit shows that no spare room was allocated beyond it.
    EXPECT_EQ(inflated->data.capacity(), limit);
  }

  // A huge declared size does not become a huge buffer: the room is capped by how far the
  // input can possibly expand.
  auto one = gzipInflateAtMost(member, uint64_t{1} << 40);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_FALSE(one->overflowed);
  EXPECT_EQ(one->data.size(), 16u << 20);
  // The room stays within 1032 output bytes per input byte plus 1032, whatever the declared size.
  EXPECT_LE(one->data.capacity(), 1032 * member.size() + 1032);
}

TEST(GzipTest, RoomFollowsWhatReallyComesOut) {
  // Under a huge declared size the buffer starts at no more than 16 MiB or 64 bytes per input
  // byte, whichever is larger, and grows only as far as the data really inflates (at most
  // doubling past it); never 1032 times the input up front.
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      {"incompressible", randomBytes(512 << 10, 5)},
      {"16 MiB of zeros", Bytes(16u << 20, 0)},
      {"40 MiB of zeros, grown twice", Bytes(40u << 20, 0)},
      {"text", textLike(3 << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes body = gz(c.data);
    auto inflated = gzipInflateAtMost(body, uint64_t{1} << 40);
    ASSERT_TRUE(inflated) << inflated.error().text();
    EXPECT_FALSE(inflated->overflowed);
    EXPECT_TRUE(inflated->data == c.data);
    // In the random case the body is over 512 KiB, so 64 times the body, above 32 MiB, sets the
    // first room. Elsewhere the 16 MiB floor can apply instead.
    const size_t firstRoom = std::max<size_t>(16u << 20, 64 * body.size());
    EXPECT_LE(inflated->data.capacity(), std::max(firstRoom, 2 * c.data.size() + 1));
    EXPECT_LE(inflated->data.capacity(), 1032 * body.size() + 1032);
  }
}

TEST(GzipTest, ReachingTheLimitExactlyIsNoOverflow) {
  // Found by fuzz_gzip: output that exactly fills the limit was reported as an overflow when
  // the stream went on (even with members that inflate to nothing), and an empty stream under
  // a limit of 0 overflowed before its first byte was read.
  const Bytes abc = gz(Bytes{'a', 'b', 'c'});
  const Bytes empty = gz(Bytes{});
  struct Case {
    const char* what;
    Bytes body;
    uint64_t limit;
    bool overflowed;
    size_t size;
  };
  // An empty member adds no bytes, so reaching the limit exactly and then meeting only empty
  // members is no overflow. A member with any byte left over is an overflow.
  const Case cases[] = {
      {"empty stream, limit 0", empty, 0, false, 0},
      {"two empty members, limit 0", concat({empty, empty}), 0, false, 0},
      {"member then empty member, exact limit", concat({abc, empty}), 3, false, 3},
      {"two members, exact limit", concat({abc, abc}), 6, false, 6},
      {"two members, one byte short", concat({abc, abc}), 5, true, 5},
      {"member, limit 0", abc, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inflated = gzipInflateAtMost(c.body, c.limit);
    ASSERT_TRUE(inflated) << inflated.error().text();
    EXPECT_EQ(inflated->overflowed, c.overflowed);
    EXPECT_EQ(inflated->data.size(), c.size);
  }
}

}  // namespace
}  // namespace morvantile::container
