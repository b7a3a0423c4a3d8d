#include "geometry/locate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "geometry/geometry.h"
#include "geometry/resize.h"

namespace morvantile::geometry {
namespace {

const Geometry kSocial{1080, 1920, 30, 30};

uint8_t twoLevels(uint8_t s) {
  return (s & 1) ? 255 : 0;
}

std::vector<uint8_t> randomBits(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> s(n);
  for (auto& v : s) v = static_cast<uint8_t>(rng() & 1);
  return s;
}

GrayImage render(const Geometry& g, const std::vector<uint8_t>& symbols) {
  auto img = g.Render(symbols, twoLevels);
  EXPECT_TRUE(img.has_value());
  return std::move(*img);
}

// An image built row by row from a function of (x, y).
template <typename F>
GrayImage paint(int w, int h, F f) {
  GrayImage img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.at(x, y) = static_cast<uint8_t>(f(x, y));
  }
  return img;
}

TEST(Locate, RenderedSocialFrameExactly) {
  auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 1);
  GrayImage img = render(kSocial, symbols);
  auto area = Locate(img);
  ASSERT_TRUE(area.has_value()) << area.error().text();
  EXPECT_EQ(*area, (Rect{30, 30, 1050, 1890}));

  auto samples = Sample(img, *area, 34, 62);
  ASSERT_TRUE(samples.has_value());
  for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ((*samples)[i], twoLevels(symbols[i])) << i;
}

TEST(Locate, HalfSizeSocialFrame) {
  auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 2);
  GrayImage small = resize(render(kSocial, symbols), 540, 960);
  auto area = Locate(small);
  ASSERT_TRUE(area.has_value()) << area.error().text();
  EXPECT_NEAR(area->X0, 15, 1);
  EXPECT_NEAR(area->Y0, 15, 1);
  EXPECT_NEAR(area->X1, 525, 1);
  EXPECT_NEAR(area->Y1, 945, 1);
  EXPECT_EQ(*area, (Rect{15, 15, 525, 945}));  // exact, since the halving is exact here
  // Pitch 15 × 15, insets 3.75: the cell at column c samples pixels 15 + 15c + 3 … 15c + 27.
  auto samples = Sample(small, *area, 34, 62);
  ASSERT_TRUE(samples.has_value());
  for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ((*samples)[i], twoLevels(symbols[i])) << i;
  double expect =
      meanRegion(small, 15 + 15 * 3 + 3.75, 15 + 3.75, 15 + 15 * 4 - 3.75, 15 + 15 - 3.75);
  EXPECT_EQ((*samples)[3], expect);
}

TEST(Locate, Failures) {
  struct Case {
    std::string name;
    GrayImage img;
    std::string want;
  };
  const int w = 100, h = 120;
  std::vector<Case> cases;
  cases.push_back({"narrow", GrayImage(7, 100), "frame is 7x100"});
  cases.push_back({"short", GrayImage(100, 7), "frame is 100x7"});
  cases.push_back({"uniform", paint(w, h, [](int, int) { return 128; }),
                   "frame has almost no contrast (128 to 128)"});
  cases.push_back({"low contrast", paint(w, h, [](int x, int y) { return 100 + (x + y) % 32; }),
                   "frame has almost no contrast (100 to 131)"});
  // Stripes: every row is mixed.
  cases.push_back({"no quiet zone", paint(w, h, [](int x, int) { return x % 2 ? 255 : 0; }),
                   "top edge: no quiet zone found"});
  // White on top, then only mixed rows.
  cases.push_back({"no border", paint(w, h, [](int x, int y) { return y < 10 || x % 2 ? 255 : 0; }),
                   "top edge: quiet zone found but no border inside it"});
  // White on top, then black to the end.
  cases.push_back({"never opens", paint(w, h, [](int, int y) { return y < 10 ? 255 : 0; }),
                   "top edge: border found but it never opens onto data"});
  // Quiet zone and border around a plain white interior.
  cases.push_back({"empty border",
                   paint(w, h,
                         [&](int x, int y) {
                           bool outer = x < 5 || y < 5 || x >= w - 5 || y >= h - 5;
                           bool inner = x >= 10 && y >= 10 && x < w - 10 && y < h - 10;
                           return outer || inner ? 255 : 0;
                         }),
                   "top edge: border encloses no data"});
  // Quiet zone 2, border 2 and a 6 × 6 checkered interior: located, then refused as too small.
  cases.push_back({"tiny area",
                   paint(14, 14,
                         [](int x, int y) {
                           if (x < 2 || y < 2 || x >= 12 || y >= 12) return 255;
                           if (x < 4 || y < 4 || x >= 10 || y >= 10) return 0;
                           return (x + y) % 2 ? 255 : 0;
                         }),
                   "located area is 6x6"});
  for (const Case& c : cases) {
    auto r = Locate(c.img);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), "geometry: no data area found in frame: " + c.want) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrNoDataArea)) << c.name;
  }
}

TEST(Locate, OtherEdgesNamed) {
  // A frame whose bottom has no quiet zone: the top edge is found, the bottom one is not.
  auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 3);
  GrayImage img = render(kSocial, symbols);
  fill(img, Rect{0, 1880, 1080, 1920}, 0);
  auto r = Locate(img);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "geometry: no data area found in frame: bottom edge: quiet zone found but no border "
            "inside it");
  GrayImage img2 = render(kSocial, symbols);
  fill(img2, Rect{1040, 0, 1080, 1920}, 0);
  auto r2 = Locate(img2);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().text(),
            "geometry: no data area found in frame: right edge: quiet zone found but no border "
            "inside it");
}

// White outermost cell rows and columns are still found at their first line; a mostly dark one
// passes for border and the area comes out one cell short on that side.
TEST(Locate, OutermostCellLines) {
  struct Case {
    std::string name;
    int row;  // -1 for none; 0 or 61
    int col;  // -1 for none; 0 or 33
    uint8_t symbol;
    Rect want;
  };
  const Case cases[] = {
      {"white top row", 0, -1, 1, {30, 30, 1050, 1890}},
      {"white bottom row", 61, -1, 1, {30, 30, 1050, 1890}},
      {"white left column", -1, 0, 1, {30, 30, 1050, 1890}},
      {"white right column", -1, 33, 1, {30, 30, 1050, 1890}},
      {"dark top row", 0, -1, 0, {30, 60, 1050, 1890}},
      {"dark bottom row", 61, -1, 0, {30, 30, 1050, 1860}},
      {"dark left column", -1, 0, 0, {60, 30, 1050, 1890}},
      {"dark right column", -1, 33, 0, {30, 30, 1020, 1890}},
  };
  for (const Case& c : cases) {
    auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 4);
    for (int r = 0; r < 62; ++r) {
      for (int col = 0; col < 34; ++col) {
        if (r == c.row || col == c.col) symbols[static_cast<size_t>(r * 34 + col)] = c.symbol;
      }
    }
    auto area = Locate(render(kSocial, symbols));
    ASSERT_TRUE(area.has_value()) << c.name << ": " << area.error().text();
    EXPECT_EQ(*area, c.want) << c.name;
  }
}

// The one-pass profiles of Locate agree with scanRows and scanCols and findEdge.
TEST(Locate, AgreesWithProfiles) {
  auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 5);
  GrayImage img = resize(render(kSocial, symbols), 611, 1013);
  const Extremes ex = extremes(img);
  const int t = (ex.Min + ex.Max) / 2;
  auto rows = scanRows(img, t);
  auto cols = scanCols(img, t);
  ASSERT_EQ(rows.Bright.size(), 1013u);
  ASSERT_EQ(cols.Bright.size(), 611u);
  for (size_t i = 0; i < rows.Bright.size(); ++i) {
    ASSERT_DOUBLE_EQ(rows.Bright[i] + rows.Dark[i], 1.0);
  }
  auto top = findEdge(rows, Direction::FromStart);
  auto bottom = findEdge(rows, Direction::FromEnd);
  auto left = findEdge(cols, Direction::FromStart);
  auto right = findEdge(cols, Direction::FromEnd);
  ASSERT_TRUE(top && bottom && left && right);
  auto area = Locate(img);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, (Rect{*left, *top, *right + 1, *bottom + 1}));
}

// The profiles that Locate makes in one pass equal scanRows and scanCols exactly, for widths
// that are not a multiple of the pass's stride and heights around its 255-row batches.
TEST(Locate, OnePassProfilesEqualTheScans) {
  std::mt19937 rng(11);
  const std::pair<int, int> sizes[] = {{8, 8},      {37, 600}, {611, 1013},
                                       {1000, 255}, {17, 510}, {33, 511}};
  for (auto [w, h] : sizes) {
    GrayImage img(w, h);
    for (auto& p : img.pix) p = static_cast<uint8_t>(rng() % 2 ? 200 + rng() % 56 : rng() % 60);
    const Extremes ex = extremes(img);
    const int t = ex.Min + (ex.Max - ex.Min) / 2;
    Reader reader;
    (void)reader.Locate(img);  // the noise holds no data area; the profiles are what count
    const LineProfile rows = scanRows(img, t), cols = scanCols(img, t);
    ASSERT_EQ(reader.RowProfile().Bright, rows.Bright) << w << "x" << h;
    ASSERT_EQ(reader.RowProfile().Dark, rows.Dark) << w << "x" << h;
    ASSERT_EQ(reader.ColProfile().Bright, cols.Bright) << w << "x" << h;
    ASSERT_EQ(reader.ColProfile().Dark, cols.Dark) << w << "x" << h;
  }
}

TEST(Locate, ImageOriginIsHonoured) {
  auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 6);
  GrayImage img = render(kSocial, symbols);
  img.minX = 100;
  img.minY = -20;
  auto area = Locate(img);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(*area, (Rect{130, 10, 1150, 1870}));
  auto samples = Sample(img, *area, 34, 62);
  ASSERT_TRUE(samples.has_value());
  for (size_t i = 0; i < symbols.size(); ++i) ASSERT_EQ((*samples)[i], twoLevels(symbols[i])) << i;
}

TEST(FindEdge, StateMachine) {
  // Each line is b (bright), d (dark) or m (mixed).
  auto profile = [](const std::string& lines) {
    LineProfile p;
    for (char ch : lines) {
      double bright = ch == 'b' ? 0.9 : ch == 'd' ? 0.1 : 0.5;
      p.Bright.push_back(bright);
      p.Dark.push_back(1 - bright);
    }
    return p;
  };
  struct Case {
    std::string lines;
    Direction dir;
    int want;  // -1: failure
    std::string message;
  };
  const Case cases[] = {
      {"bbddmmddbb", Direction::FromStart, 4, ""},
      {"bbddmmddbb", Direction::FromEnd, 5, ""},
      {"mbdbbmmdb", Direction::FromStart, 3, ""},  // white first data lines
      {"bdmbbbdb", Direction::FromEnd, 5, ""},     // white last data lines, counted from the start
      {"mmmm", Direction::FromStart, -1, "no quiet zone found"},
      {"", Direction::FromStart, -1, "no quiet zone found"},
      {"bbmm", Direction::FromStart, -1, "quiet zone found but no border inside it"},
      {"bdd", Direction::FromStart, -1, "border found but it never opens onto data"},
      {"bdbbd", Direction::FromStart, -1, "border encloses no data"},
      {"bdbb", Direction::FromStart, -1, "border encloses no data"},
  };
  for (const Case& c : cases) {
    auto r = findEdge(profile(c.lines), c.dir);
    if (c.want >= 0) {
      ASSERT_TRUE(r.has_value()) << c.lines;
      EXPECT_EQ(*r, c.want) << c.lines;
    } else {
      ASSERT_FALSE(r.has_value()) << c.lines;
      EXPECT_EQ(r.error().text(), c.message) << c.lines;
    }
  }
  // The 0.7 threshold is inclusive.
  LineProfile edge{{1, 0.3, 0.3}, {0, 0.7, 0.7}};
  auto e = findEdge(edge, Direction::FromStart);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "border found but it never opens onto data");
}

TEST(Sample, Failures) {
  GrayImage img(100, 100);
  auto r = Sample(img, Rect{0, 0, 30, 30}, 34, 62);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "geometry: no data area found in frame: a 30x30 area cannot hold a 34x62 grid");
  EXPECT_TRUE(Is(r.error(), ErrNoDataArea));
  auto z = Sample(img, Rect{0, 0, 30, 30}, 0, 5);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().text(), "geometry: invalid parameters: 0x5 grid");
  EXPECT_TRUE(Is(z.error(), ErrInvalidParameters));
}

TEST(Sample, SmallPitchStillAveragesPixels) {
  // A pitch of 1.5 pixels: every cell still reads at least one pixel, and never 0 here since
  // every pixel is at least 1.
  GrayImage img = paint(40, 40, [](int x, int y) { return 1 + (x * 7 + y * 3) % 250; });
  auto s = Sample(img, Rect{2, 2, 17, 17}, 10, 10);
  ASSERT_TRUE(s.has_value());
  for (size_t i = 0; i < s->size(); ++i) {
    int r = static_cast<int>(i) / 10, c = static_cast<int>(i) % 10;
    double want = meanRegion(img, 2 + c * 1.5 + 0.375, 2 + r * 1.5 + 0.375,
                             2 + (c + 1) * 1.5 - 0.375, 2 + (r + 1) * 1.5 - 0.375);
    EXPECT_EQ((*s)[i], want);
    EXPECT_GE((*s)[i], 1.0);
  }
}

// Every sample is the meanRegion of the middle half of its cell, also for uneven pitches and
// for areas that reach outside the picture.
TEST(Sample, EqualsMeanRegionOfEachCell) {
  auto symbols = randomBits(static_cast<size_t>(kSocial.Cells()), 7);
  GrayImage img = resize(render(kSocial, symbols), 611, 1013);
  const Rect areas[] = {{17, 16, 594, 997}, {-20, 5, 300, 1100}, {590, -40, 700, 30}};
  for (const Rect& a : areas) {
    const int cols = 34, rows = 62;
    auto s = Sample(img, a, cols, rows);
    ASSERT_TRUE(s.has_value());
    const double pw = static_cast<double>(a.Dx()) / cols, ph = static_cast<double>(a.Dy()) / rows;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        double want = meanRegion(img, a.X0 + c * pw + 0.25 * pw, a.Y0 + r * ph + 0.25 * ph,
                                 a.X0 + (c + 1) * pw - 0.25 * pw, a.Y0 + (r + 1) * ph - 0.25 * ph);
        ASSERT_EQ((*s)[static_cast<size_t>(r * cols + c)], want)
            << a.X0 << " cell " << r << "," << c;
      }
    }
  }
}

TEST(MeanRegion, RoundingAndClipping) {
  GrayImage img = paint(10, 10, [](int x, int y) { return x + 10 * y; });
  // [1.2, 2.4] → x 1 … 2 (2.9 truncates to 2), y the same.
  EXPECT_DOUBLE_EQ(meanRegion(img, 1.2, 1.2, 2.4, 2.4), 11.0);
  // [1.2, 2.6] → x 1 … 3 (exclusive).
  EXPECT_DOUBLE_EQ(meanRegion(img, 1.2, 0, 2.6, 0.4), (1 + 2) / 2.0);
  // A degenerate rectangle still reads one pixel.
  EXPECT_DOUBLE_EQ(meanRegion(img, 4.7, 5.2, 4.0, 5.0), 54.0);
  // Reaching outside on the top left is clipped to the image.
  EXPECT_DOUBLE_EQ(meanRegion(img, -3, -3, 0.4, 0.4), 0.0);
  EXPECT_DOUBLE_EQ(meanRegion(img, -3, -3, 1.6, 0.4), 0.5);
  // Wholly beyond the right edge: no pixels.
  EXPECT_DOUBLE_EQ(meanRegion(img, 12, 2, 14, 3), 0.0);
  // Overlapping the bottom right edge.
  EXPECT_DOUBLE_EQ(meanRegion(img, 9, 9, 20, 20), 99.0);
}

TEST(Calibrate, Quantiles) {
  std::vector<double> s(100);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<double>(i) * 2;
  std::shuffle(s.begin(), s.end(), std::mt19937(9));
  auto c = Calibrate(s);
  EXPECT_EQ(c.Low, 8);     // index 4
  EXPECT_EQ(c.High, 188);  // index 94

  std::vector<double> narrow(100, 100);
  narrow[0] = 0;
  narrow[99] = 255;
  auto n = Calibrate(narrow);
  EXPECT_EQ(n.Low, 0);
  EXPECT_EQ(n.High, 255);

  auto e = Calibrate({});
  EXPECT_EQ(e.Low, 0);
  EXPECT_EQ(e.High, 255);

  std::vector<double> one{77};
  EXPECT_EQ(Calibrate(one).High, 255);

  // Against a full sort, for sizes whose quantile indexes fall on many values, for values on
  // whole greys, between them, outside the grey range, and gathered near four levels as the
  // cells of a re-encoded picture are (many samples sharing the greys that hold the ranks).
  std::mt19937 rng(3);
  for (size_t n2 : {2u, 3u, 21u, 101u, 2108u, 123664u}) {
    for (int kind = 0; kind < 4; ++kind) {
      std::vector<double> v(n2);
      for (auto& x : v) {
        x = kind == 0   ? static_cast<double>(rng() % 256)
            : kind == 1 ? static_cast<double>(rng() % 2560) / 10
            : kind == 2
                ? static_cast<double>(rng() % 5000) / 10 - 100
                : static_cast<double>(rng() % 4 * 80) + static_cast<double>(rng() % 64) / 16;
      }
      std::vector<double> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      double lo = sorted[static_cast<size_t>(0.05 * static_cast<double>(n2 - 1))];
      double hi = sorted[static_cast<size_t>(0.95 * static_cast<double>(n2 - 1))];
      auto got = Calibrate(v);
      if (hi - lo < 8) {
        EXPECT_EQ(got.Low, 0);
        EXPECT_EQ(got.High, 255);
      } else {
        EXPECT_EQ(got.Low, lo) << n2 << " kind " << kind;
        EXPECT_EQ(got.High, hi) << n2 << " kind " << kind;
      }
    }
  }
}

}  // namespace
}  // namespace morvantile::geometry
