#include "codec/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/io.h"
#include "fec/encoder.h"
#include "geometry/resize.h"

namespace morvantile::codec {
namespace {

std::shared_ptr<const Codec> codecFor(const std::string& name) {
  static std::map<std::string, std::shared_ptr<const Codec>> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  auto p = profile::Lookup(name);
  EXPECT_TRUE(p.has_value()) << name;
  auto c = New(*p);
  EXPECT_TRUE(c.has_value()) << c.error().text();
  cache[name] = *c;
  return *c;
}

std::vector<uint8_t> payloadOf(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(n);
  for (auto& b : p) b = static_cast<uint8_t>(rng());
  return p;
}

size_t blockPayload(const Codec& c) {
  return static_cast<size_t>(c.Layout().BlockPayload());
}

// Every picture of an encoding, in stream order.
std::vector<GrayImage> encodeAll(const Codec& c, std::span<const uint8_t> payload) {
  std::vector<GrayImage> images;
  auto ok = c.EncodeTo(payload, [&](int64_t, GrayImage img) -> Status {
    images.push_back(std::move(img));
    return {};
  });
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
  return images;
}

// Encodes `payload` and hands each picture to `feed` with its index, which decides what reaches
// the decoder; pictures are not kept.
template <typename Feed>
void stream(const Codec& c, std::span<const uint8_t> payload, Feed feed) {
  auto ok = c.EncodeTo(payload, [&](int64_t i, GrayImage img) -> Status {
    feed(i, img);
    return {};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
}

// The rectangle of cell `cell` of the codec's grid in a full-size picture.
geometry::Rect cellRect(const Codec& c, size_t cell) {
  const geometry::Rect a = c.Geometry().DataArea();
  const int s = c.Geometry().CellSize;
  const int col = static_cast<int>(cell % static_cast<size_t>(c.Cols()));
  const int row = static_cast<int>(cell / static_cast<size_t>(c.Cols()));
  return {a.X0 + col * s, a.Y0 + row * s, a.X0 + (col + 1) * s, a.Y0 + (row + 1) * s};
}

// Repaints a cell 0.6 of a level step away from its grey, towards the middle: it then reads as
// the neighbouring symbol with a low confidence (0.2).
void spoilCell(GrayImage& img, const Codec& c, size_t cell) {
  const geometry::Rect r = cellRect(c, cell);
  const int grey = img.at(r.X0, r.Y0);
  const int step = static_cast<int>(0.6 * 255 / (c.Modem().Levels() - 1));
  geometry::fill(img, r, static_cast<uint8_t>(grey < 128 ? grey + step : grey - step));
}

// Spoils every cell of intra shards `shards` of a picture.
void spoilIntraShards(GrayImage& img, const Codec& c, const std::vector<int64_t>& shards) {
  const fec::Layout& l = c.Layout();
  const size_t cellsPerByte = static_cast<size_t>(8 / c.Modem().BitsPerCell());
  for (int64_t j : shards) {
    const size_t first = static_cast<size_t>(fec::kHeaderBytes + j * l.IntraShardSize());
    for (size_t b = first; b < first + static_cast<size_t>(l.IntraShardSize()); ++b) {
      for (size_t k = 0; k < cellsPerByte; ++k) spoilCell(img, c, b * cellsPerByte + k);
    }
  }
}

// `count` intra shard indexes spread over all of them.
std::vector<int64_t> spread(int64_t count, int64_t total) {
  std::vector<int64_t> out;
  for (int64_t k = 0; k < count; ++k) out.push_back(k * total / count);
  return out;
}

void addNoise(GrayImage& img, int amplitude, uint32_t seed) {
  uint32_t x = seed | 1;
  for (auto& p : img.pix) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const int v = p + static_cast<int>(x % static_cast<uint32_t>(2 * amplitude + 1)) - amplitude;
    p = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
}

std::string describe(const Decoder& d) {
  const fec::Stats& s = d.Stats();
  return fmt::format(
      "seen {} unreadable {} accepted {} bad header {} unrepaired {} rejected {} "
      "reframed {} readings {}",
      d.Seen, d.Unreadable, s.Accepted, s.BadHeader, s.Unrepaired, s.Rejected, s.Reframed,
      d.Readings());
}

void expectDecodes(Decoder& d, const std::vector<uint8_t>& payload) {
  auto got = d.Finish();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, payload);
}

TEST(CodecNew, Profiles) {
  struct Case {
    std::string name;
    int cols, rows;
    int64_t frameBytes;
  };
  for (const Case& c : {Case{"archive", 472, 262, 30916}, Case{"social", 34, 62, 263},
                        Case{"social-hd", 68, 124, 1054}}) {
    auto codec = codecFor(c.name);
    ASSERT_TRUE(codec);
    EXPECT_EQ(codec->Cols(), c.cols);
    EXPECT_EQ(codec->Rows(), c.rows);
    EXPECT_EQ(codec->Layout().FrameBytes, c.frameBytes);
    EXPECT_EQ(codec->Profile().Name, c.name);
    EXPECT_EQ(codec->FrameCount(0), codec->Layout().FramesPerBlock());
  }
}

TEST(CodecNew, FailuresComeFromTheirOwner) {
  auto social = profile::Lookup("social");
  ASSERT_TRUE(social.has_value());

  profile::Profile levels = *social;
  levels.Levels = 8;
  auto a = New(levels);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().text(), levels.Validate().error().text());

  profile::Profile thin = *social;
  thin.Margin = 3;  // a valid profile, but too thin a margin for a border
  ASSERT_TRUE(thin.Validate().has_value());
  auto b = New(thin);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().text(),
            "geometry: invalid parameters: margin 3 is too thin to carry a border");
  EXPECT_TRUE(Is(b.error(), geometry::ErrInvalidParameters));
}

TEST(CodecEncode, EmptyPayloadSocial) {
  auto c = codecFor("social");
  std::vector<int64_t> indexes;
  auto ok = c->EncodeTo({}, [&](int64_t i, GrayImage img) -> Status {
    indexes.push_back(i);
    EXPECT_EQ(img.width, 1080);
    EXPECT_EQ(img.height, 1920);
    EXPECT_EQ(img.stride, 1080);
    return {};
  });
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(indexes.size(), 32u);
  for (size_t i = 0; i < indexes.size(); ++i) EXPECT_EQ(indexes[i], static_cast<int64_t>(i));
}

TEST(CodecEncode, SinkErrorStopsTheEncoding) {
  static constexpr ErrorKind kStop{"test: stop"};
  auto c = codecFor("social");
  int calls = 0;
  auto ok = c->EncodeTo(payloadOf(100, 1), [&](int64_t i, GrayImage) -> Status {
    ++calls;
    if (i == 3) return fail(Error::detail(kStop, "at three"));
    return {};
  });
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(ok.error().text(), "test: stop: at three");
  EXPECT_TRUE(Is(ok.error(), kStop));
}

// Round trips through rendered pictures for every profile and several payload sizes, with the
// pictures in stream order or shuffled.
enum class Size { Empty, OneByte, OneBlock, BlockPlusOne, Several };

struct RoundTripCase {
  std::string profile;
  Size size;
  bool shuffled;
};

class CodecRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, PayloadComesBack) {
  const RoundTripCase& tc = GetParam();
  auto c = codecFor(tc.profile);
  const size_t block = blockPayload(*c);
  size_t n = 0;
  switch (tc.size) {
    case Size::Empty:
      n = 0;
      break;
    case Size::OneByte:
      n = 1;
      break;
    case Size::OneBlock:
      n = block;
      break;
    case Size::BlockPlusOne:
      n = block + 1;
      break;
    case Size::Several:
      n = 2 * block + 777;
      break;
  }
  const auto payload = payloadOf(n, static_cast<uint32_t>(n) + 5);
  const int64_t frames = c->FrameCount(static_cast<int64_t>(n));
  Decoder d = c->NewDecoder();
  if (tc.shuffled) {
    auto images = encodeAll(*c, payload);
    ASSERT_EQ(static_cast<int64_t>(images.size()), frames);
    std::shuffle(images.begin(), images.end(), std::mt19937(static_cast<uint32_t>(n)));
    for (const auto& img : images) d.Add(img);
  } else {
    stream(*c, payload, [&](int64_t, const GrayImage& img) { d.Add(img); });
  }
  expectDecodes(d, payload);
  EXPECT_EQ(d.Seen, frames);
  EXPECT_EQ(d.Unreadable, 0);
  // Every frame is filed. Now and then an outermost cell line of a picture is dark enough to
  // pass for border; that picture's primary reading fails and an alternative framing reads it.
  const fec::Stats& s = d.Stats();
  EXPECT_EQ(s.Accepted, frames) << describe(d);
  EXPECT_EQ(s.Rejected, 0) << describe(d);
  EXPECT_EQ(s.BadHeader + s.Unrepaired, s.Reframed) << describe(d);
  EXPECT_EQ(d.Discarded(), 0);
  EXPECT_EQ(d.Readings(), frames + 2 * s.Reframed) << describe(d);
}

std::vector<RoundTripCase> roundTripCases() {
  std::vector<RoundTripCase> out;
  for (const char* p : {"archive", "social", "social-hd"}) {
    for (Size s : {Size::Empty, Size::OneByte, Size::OneBlock, Size::BlockPlusOne, Size::Several}) {
      for (bool shuffled : {false, true}) out.push_back({p, s, shuffled});
    }
  }
  return out;
}

std::string roundTripName(const ::testing::TestParamInfo<RoundTripCase>& param) {
  static const char* const kSizeNames[] = {"Empty", "OneByte", "OneBlock", "BlockPlusOne",
                                           "Several"};
  std::string name = param.param.profile;
  std::replace(name.begin(), name.end(), '-', '_');
  return name + "_" + kSizeNames[static_cast<int>(param.param.size)] +
         (param.param.shuffled ? "_Shuffled" : "_InOrder");
}

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << roundTripName(::testing::TestParamInfo<RoundTripCase>(c, 0));
}

INSTANTIATE_TEST_SUITE_P(AllProfiles, CodecRoundTrip, ::testing::ValuesIn(roundTripCases()),
                         roundTripName);

// Damaged intra shards are repaired when they are among the IntraParity least confident; one
// more damaged shard leaves the frame unrepaired, and too many such frames lose the block.
TEST(CodecDamage, IntraShards) {
  struct Case {
    std::string profile;
    int64_t extraShards;  // damaged shards per frame beyond IntraParity (0 or 1)
    int64_t frames;       // damaged pictures, from the first; -1 for all
    int64_t lost;         // pictures whose frame cannot be repaired
    std::string error;
  };
  const Case cases[] = {
      {"social", 0, -1, 0, ""},
      {"social-hd", 0, -1, 0, ""},
      {"archive", 0, -1, 0, ""},
      {"social", 1, 8, 8, ""},
      {"social", 1, 9, 9,
       "fec: too many frames lost to reconstruct: block 0 has 23 of the 24 frames it needs"},
      {"archive", 1, 7, 7,
       "fec: too many frames lost to reconstruct: block 0 has 63 of the 64 frames it needs"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.profile + " extra " + std::to_string(tc.extraShards) + " frames " +
                 std::to_string(tc.frames));
    auto c = codecFor(tc.profile);
    const fec::Layout& l = c->Layout();
    const auto payload = payloadOf(blockPayload(*c), 17);
    const auto shards = spread(l.IntraParity + tc.extraShards, l.IntraData + l.IntraParity);
    Decoder d = c->NewDecoder();
    d.KeepReadings();
    stream(*c, payload, [&](int64_t i, GrayImage& img) {
      if (tc.frames < 0 || i < tc.frames) spoilIntraShards(img, *c, shards);
      d.Add(img);
    });
    // Frames that pass as read are kept without confidences; every damaged one (and any
    // primary reading one cell short, see below) carries one confidence per byte.
    int64_t withConfidences = 0;
    for (const fec::ReadFrame& f : d.Frames()) {
      const bool intact = fec::passesAsRead(f.Bytes, l);
      EXPECT_EQ(f.Confidence.size(), intact ? 0u : f.Bytes.size());
      if (!intact && !f.Speculative) ++withConfidences;
    }
    EXPECT_GE(withConfidences, tc.frames < 0 ? l.FramesPerBlock() : tc.frames);
    auto got = d.Finish();
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), tc.error);
      EXPECT_TRUE(Is(got.error(), fec::ErrTooManyFramesLost));
    }
    // A picture whose outermost cell line happens to be mostly dark is read from an alternative
    // framing; its primary reading counts as lost, and the rescue takes it back.
    EXPECT_EQ(d.Discarded(), tc.lost) << describe(d);
    EXPECT_GE(d.Stats().Unrepaired + d.Stats().BadHeader, tc.lost) << describe(d);
    EXPECT_EQ(d.Unreadable, 0);
  }
}

// Up to InterParity pictures of every block may be lost; one more in a block loses it.
TEST(CodecDamage, DroppedFrames) {
  struct Case {
    std::string profile;
    int64_t extraInBlock1;
  };
  const Case cases[] = {{"social", 0},    {"social", 1},  {"social-hd", 0},
                        {"social-hd", 1}, {"archive", 0}, {"archive", 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.profile + " extra " + std::to_string(tc.extraInBlock1));
    auto c = codecFor(tc.profile);
    const fec::Layout& l = c->Layout();
    const int64_t fpb = l.FramesPerBlock();
    const auto payload = payloadOf(blockPayload(*c) + 1000, 23);
    Decoder d = c->NewDecoder();
    int64_t dropped = 0;
    stream(*c, payload, [&](int64_t i, const GrayImage& img) {
      const int64_t block = i / fpb, shard = i % fpb;
      const int64_t drops = l.InterParity + (block == 1 ? tc.extraInBlock1 : 0);
      // Data and parity frames alike: every few shards, then the last ones.
      bool drop = false;
      for (int64_t k = 0; k < drops; ++k) drop = drop || shard == (k * 3) % fpb;
      if (drop) {
        ++dropped;
        return;
      }
      d.Add(img);
    });
    auto got = d.Finish();
    if (tc.extraInBlock1 == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(),
                fmt::format("fec: too many frames lost to reconstruct: block 1 has {} of the {} "
                            "frames it needs",
                            l.InterData - 1, l.InterData));
    }
    EXPECT_EQ(dropped, 2 * l.InterParity + tc.extraInBlock1);
    EXPECT_EQ(d.Stats().Accepted, 2 * fpb - dropped);
  }
}

// Repeated pictures are filed once; pictures of another encoding (another payload length) are
// rejected; plain white pictures are unreadable. None of them disturbs the decoding.
TEST(CodecDamage, DuplicatesForeignFramesAndWhitePictures) {
  auto c = codecFor("social");
  const auto payload = payloadOf(5000, 31);
  const auto other = payloadOf(700, 32);
  const auto foreign = encodeAll(*c, other);
  GrayImage white(1080, 1920);
  std::fill(white.pix.begin(), white.pix.end(), 255);

  Decoder d = c->NewDecoder();
  int64_t ours = 0, duplicates = 0;
  stream(*c, payload, [&](int64_t i, const GrayImage& img) {
    d.Add(img);
    ++ours;
    if (i % 5 == 0) {
      d.Add(img);
      ++duplicates;
    }
    if (i == 0) {
      for (const auto& f : foreign) d.Add(f);
    }
    if (i == 10) d.Add(white);
  });
  expectDecodes(d, payload);
  const int64_t n = static_cast<int64_t>(foreign.size());
  EXPECT_EQ(d.Seen, ours + duplicates + n + 1);
  EXPECT_EQ(d.Unreadable, 1);
  EXPECT_EQ(d.Stats().Accepted, ours);
  EXPECT_EQ(d.Stats().Rejected, n);
  EXPECT_EQ(d.Discarded(), n);
}

TEST(CodecDecode, OnlyWhitePictures) {
  auto c = codecFor("archive");
  GrayImage white(1920, 1080);
  std::fill(white.pix.begin(), white.pix.end(), 255);
  Decoder d = c->NewDecoder();
  for (int i = 0; i < 3; ++i) d.Add(white);
  EXPECT_EQ(d.Seen, 3);
  EXPECT_EQ(d.Unreadable, 3);
  EXPECT_EQ(d.Readings(), 0);
  EXPECT_TRUE(d.Frames().empty());
  auto got = d.Finish();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "codec: none of the 3 frames seen were readable");
  // A decoder that saw nothing at all says so too.
  Decoder empty = c->NewDecoder();
  EXPECT_EQ(empty.Finish().error().text(), "codec: none of the 0 frames seen were readable");
}

TEST(CodecDecode, AreaTooSmallForTheGridIsUnreadable) {
  auto c = codecFor("archive");
  geometry::Geometry small{100, 100, 10, 7};  // a 77 × 77 data area for a 472 × 262 grid
  std::vector<uint8_t> symbols(static_cast<size_t>(small.Cells()));
  for (size_t i = 0; i < symbols.size(); ++i) symbols[i] = static_cast<uint8_t>(i * 7 % 4);
  auto img = small.Render(symbols, [](uint8_t s) { return static_cast<uint8_t>(85 * s); });
  ASSERT_TRUE(img.has_value());
  Decoder d = c->NewDecoder();
  d.Add(*img);
  EXPECT_EQ(d.Seen, 1);
  EXPECT_EQ(d.Unreadable, 1);
  EXPECT_EQ(d.Readings(), 0);
  EXPECT_TRUE(d.Frames().empty());
  EXPECT_FALSE(d.read(*img, geometry::Rect{10, 10, 87, 87}, false));
}

// Pictures scaled down by area averaging, or with noise added, still decode.
TEST(CodecDamage, DownscaledAndNoisy) {
  struct Case {
    std::string profile;
    int width, height;  // 0: full size
    int noise;
  };
  const Case cases[] = {
      {"social", 540, 960, 0},
      {"social", 0, 0, 60},
      {"social", 540, 960, 40},
      {"social-hd", 540, 960, 0},
      {"social-hd", 0, 0, 40},
      {"archive", 960, 540, 0},
      {"archive", 0, 0, 25},
      {"archive", 960, 540, 12},
      // Cells of 3 pixels (archive) and 7.5 pixels (social at 480p).
      {"archive", 1440, 810, 0},
      {"social", 270, 480, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}x{} noise {}", tc.profile, tc.width, tc.height, tc.noise));
    auto c = codecFor(tc.profile);
    const auto payload = payloadOf(blockPayload(*c) - 5, 41);
    Decoder d = c->NewDecoder();
    stream(*c, payload, [&](int64_t i, const GrayImage& full) {
      GrayImage img = tc.width > 0 ? geometry::resize(full, tc.width, tc.height) : full;
      if (tc.noise > 0) addNoise(img, tc.noise, static_cast<uint32_t>(i) * 2654435761u);
      d.Add(img);
    });
    expectDecodes(d, payload);
    EXPECT_EQ(d.Unreadable, 0);
    EXPECT_EQ(d.Stats().Accepted, c->FrameCount(static_cast<int64_t>(payload.size())));
  }
}

// An outermost cell row or column dark enough to pass for border: the located area comes out
// one cell short, and the alternative framings read the frame.
TEST(CodecDamage, DarkOutermostLineFoundByReframing) {
  enum Line { Top, Bottom, Right };
  struct Case {
    std::string profile;
    Line line;
    int skipRows;  // rows left as they are (a column's cells in the triple header)
  };
  const Case cases[] = {{"social", Right, 9}, {"social-hd", Top, 0}, {"archive", Bottom, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.profile);
    auto c = codecFor(tc.profile);
    const auto payload = payloadOf(blockPayload(*c), 51);
    const size_t cols = static_cast<size_t>(c->Cols()), rows = static_cast<size_t>(c->Rows());
    std::vector<size_t> cells;
    if (tc.line == Right) {
      for (size_t r = static_cast<size_t>(tc.skipRows); r < rows; ++r)
        cells.push_back(r * cols + cols - 1);
    } else {
      const size_t r = tc.line == Top ? 0 : rows - 1;
      for (size_t col = 0; col < cols; ++col) cells.push_back(r * cols + col);
    }
    Decoder d = c->NewDecoder();
    int64_t frames = 0;
    stream(*c, payload, [&](int64_t, GrayImage& img) {
      // Bright cells of the line become a dark grey, read back with a low confidence.
      for (size_t cell : cells) {
        const geometry::Rect r = cellRect(*c, cell);
        if (img.at(r.X0, r.Y0) > 127) geometry::fill(img, r, 120);
      }
      if (frames == 0) {
        auto area = geometry::Locate(img);
        ASSERT_TRUE(area.has_value());
        EXPECT_NE(*area, c->Geometry().DataArea());
        EXPECT_EQ(d.reframings(*area).size(), 2u);
      }
      ++frames;
      d.Add(img);
    });
    expectDecodes(d, payload);
    EXPECT_EQ(d.Unreadable, 0);
    EXPECT_EQ(d.Stats().Accepted, frames);
    EXPECT_EQ(d.Stats().Reframed, frames);
    EXPECT_EQ(d.Discarded(), 0);
    EXPECT_EQ(d.Readings(), 3 * frames);
  }
}

TEST(CodecDecode, Reframings) {
  auto c = codecFor("social");
  Decoder d = c->NewDecoder();
  using geometry::Rect;
  struct Case {
    Rect area;
    std::vector<Rect> want;
  };
  const Case cases[] = {
      // 33 columns of square 30-pixel cells: one column added on either side.
      {{30, 30, 1020, 1890}, {{0, 30, 1020, 1890}, {30, 30, 1050, 1890}}},
      {{60, 30, 1050, 1890}, {{30, 30, 1050, 1890}, {60, 30, 1080, 1890}}},
      // 61 rows: one row added on top or at the bottom.
      {{30, 60, 1050, 1890}, {{30, 30, 1050, 1890}, {30, 60, 1050, 1920}}},
      // Pitches agree: nothing to try.
      {{30, 30, 1050, 1890}, {}},
      // Half size, pitches agree.
      {{15, 15, 525, 945}, {}},
      // Three columns short: outside the band.
      {{30, 30, 960, 1890}, {}},
      // No width.
      {{30, 30, 30, 1890}, {}},
      // Corners given the wrong way round are ordered first.
      {{1020, 1890, 30, 30}, {{0, 30, 1020, 1890}, {30, 30, 1050, 1890}}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(d.reframings(tc.area), tc.want)
        << tc.area.X0 << "," << tc.area.Y0 << "-" << tc.area.X1 << "," << tc.area.Y1;
  }
}

// Finish may be called again after more pictures: it decodes everything added so far.
TEST(CodecDecode, FinishAgainAfterMorePictures) {
  auto c = codecFor("social");
  const auto payload = payloadOf(3000, 61);
  auto images = encodeAll(*c, payload);
  Decoder d = c->NewDecoder();
  for (size_t i = 0; i < 20; ++i) d.Add(images[i]);
  auto first = d.Finish();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(Is(first.error(), fec::ErrTooManyFramesLost));
  for (size_t i = 20; i < images.size(); ++i) d.Add(images[i]);
  expectDecodes(d, payload);
  EXPECT_EQ(d.Stats().Accepted, 32);
}

// Pictures made block by block from a payload read as it goes are those of the FEC frames of the
// whole payload, whitened, modulated and rendered one by one.
TEST(CodecEncode, FromASourceBlockByBlock) {
  auto c = codecFor("social");
  const auto payload = payloadOf(2 * blockPayload(*c) + 99, 12);
  auto frames = fec::Encode(payload, c->Layout());
  ASSERT_TRUE(frames);
  const modem::Modem m = c->Modem();
  const std::function<uint8_t(uint8_t)> amplitude = [m](uint8_t s) { return m.Amplitude(s); };
  std::vector<uint8_t> symbols(static_cast<size_t>(c->Cols()) * static_cast<size_t>(c->Rows()));
  SpanSource source(payload);
  int64_t next = 0;
  auto ok = c->EncodeFrom(source, payload.size(), [&](int64_t i, GrayImage img) -> Status {
    EXPECT_EQ(i, next);
    std::vector<uint8_t> bytes = (*frames)[static_cast<size_t>(i)].Bytes;
    modem::Whiten(bytes);
    m.ModulateInto(bytes, symbols);
    auto want = c->Geometry().Render(symbols, amplitude);
    EXPECT_TRUE(want && want->pix == img.pix) << i;
    ++next;
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(next, static_cast<int64_t>(frames->size()));

  SpanSource shortSource(std::span<const uint8_t>(payload).first(100));
  auto cut =
      c->EncodeFrom(shortSource, payload.size(), [](int64_t, GrayImage) -> Status { return {}; });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(),
            fmt::format("codec: the payload ended after 100 of its {} bytes", payload.size()));
}

// A video that loops one picture keeps one shard (or none when the picture cannot be
// repaired), however many times it is shown.
TEST(CodecDecode, LoopedPicturesKeepTheDecoderSmall) {
  auto c = codecFor("social");
  const auto images = encodeAll(*c, payloadOf(blockPayload(*c), 3));
  Decoder d = c->NewDecoder();
  for (int i = 0; i < 300; ++i) d.Add(images[0]);
  EXPECT_EQ(d.KeptShards(), 1u);
  EXPECT_EQ(d.Readings(), 300);
  GrayImage spoiled = images[1];
  spoilIntraShards(
      spoiled, *c,
      spread(c->Layout().IntraParity + 1, c->Layout().IntraData + c->Layout().IntraParity));
  for (int i = 0; i < 300; ++i) d.Add(spoiled);
  EXPECT_EQ(d.KeptShards(), 1u);
  auto got = d.Finish();
  ASSERT_FALSE(got);
  EXPECT_EQ(d.Stats().Accepted, 1);
  EXPECT_GE(d.Stats().Unrepaired, 300);
  for (const GrayImage& img : images) d.Add(img);
  EXPECT_LE(d.KeptShards(), static_cast<size_t>(c->Layout().InterData));
  ASSERT_TRUE(d.Finish());
}

// Pictures are read where the last one was found without locating them again; a picture
// that has moved, or one too damaged to pass as read there, is located as usual. Each
// placement here lies more than a cell (4 pixels on this profile) from the others and keeps
// the black band whole, and every third picture also carries noise.
TEST(CodecDecode, PicturesThatMoveAreLocatedAgain) {
  auto c = codecFor("archive");
  const auto payload = payloadOf(200000, 61);
  const auto images = encodeAll(*c, payload);
  // The picture moved by (dx, dy), what comes into view taken from its top left corner.
  const auto moved = [](const GrayImage& img, int dx, int dy) {
    GrayImage out(img.width, img.height);
    const uint8_t border = img.at(img.minX, img.minY);
    for (int y = 0; y < img.height; ++y) {
      for (int x = 0; x < img.width; ++x) {
        const int sx = x - dx, sy = y - dy;
        const bool inside = sx >= 0 && sy >= 0 && sx < img.width && sy < img.height;
        out.at(x, y) = inside ? img.at(sx, sy) : border;
      }
    }
    return out;
  };
  struct Placement {
    int dx, dy;
  };
  const Placement placements[] = {{0, 0}, {6, 0}, {0, -7}, {-6, 5}};
  Decoder d = c->NewDecoder();
  for (size_t i = 0; i < images.size(); ++i) {
    const Placement& p = placements[(i / 2) % std::size(placements)];
    GrayImage img = moved(images[i], p.dx, p.dy);
    if (i % 3 == 2) addNoise(img, 12, static_cast<uint32_t>(i));
    d.Add(img);
  }
  expectDecodes(d, payload);
  EXPECT_EQ(d.Unreadable, 0);
  EXPECT_EQ(d.Stats().Accepted, static_cast<int64_t>(images.size())) << describe(d);
  EXPECT_EQ(d.Discarded(), 0);
}

// Pictures in one place whose levels change from one to the next (a fade, a platform's
// brightness change): each is still read with levels of its own, none is lost.
TEST(CodecDecode, PicturesWhoseLevelsChangeAreReadWithTheirOwn) {
  auto c = codecFor("archive");
  const auto payload = payloadOf(200000, 67);
  const auto images = encodeAll(*c, payload);
  struct Levels {
    double gain, offset;
  };
  const Levels levels[] = {{1.0, 0}, {0.45, 20}, {0.6, 100}, {1.0, 0}, {0.5, 0}};
  Decoder d = c->NewDecoder();
  for (size_t i = 0; i < images.size(); ++i) {
    const Levels& l = levels[i % std::size(levels)];
    GrayImage img = images[i];
    for (uint8_t& p : img.pix) p = static_cast<uint8_t>(std::lround(p * l.gain + l.offset));
    d.Add(img);
  }
  expectDecodes(d, payload);
  EXPECT_EQ(d.Unreadable, 0);
  EXPECT_EQ(d.Stats().Accepted, static_cast<int64_t>(images.size())) << describe(d);
  EXPECT_EQ(d.Discarded(), 0);
}

}  // namespace
}  // namespace morvantile::codec
