#include "profile/profile.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morvantile::profile {
namespace {

struct Expected {
  const char* name;
  int width, height, cellSize, levels;
  int64_t columns, rows;
  int bitsPerCell;
  int64_t frameBytes, intraData, intraParity, intraShardSize;
  int64_t payloadPerFrame;
  double bytesPerSecond;
  double redundancy;
  int percent;
  Evidence evidence;
  const char* evidenceText;
};

constexpr Expected kTable[] = {
    {"archive", 1920, 1080, 4, 4, 472, 262, 2, 30916, 72, 5, 401, 26393, 791790, 0.1713, 17,
     Evidence::Local, "local"},
    {"social", 1080, 1920, 30, 2, 34, 62, 1, 263, 168, 56, 1, 123, 3690, 1.1382, 114,
     Evidence::Platform, "platform"},
    {"social-hd", 1080, 1920, 15, 2, 68, 124, 1, 1054, 152, 51, 5, 567, 17010, 0.8589, 86,
     Evidence::Platform, "platform"},
};

void PrintTo(const Expected& e, std::ostream* os) {
  *os << e.name;
}

class ProfileTable : public ::testing::TestWithParam<Expected> {};

TEST_P(ProfileTable, DerivedQuantities) {
  const Expected& want = GetParam();
  auto p = Lookup(want.name);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Width, want.width);
  EXPECT_EQ(p->Height, want.height);
  EXPECT_EQ(p->FPS, 30);
  EXPECT_EQ(p->CellSize, want.cellSize);
  EXPECT_EQ(p->Levels, want.levels);
  EXPECT_EQ(p->Grid(), (GridSize{want.columns, want.rows}));
  EXPECT_EQ(p->BitsPerCell(), want.bitsPerCell);
  EXPECT_EQ(p->RawBytesPerFrame(), want.frameBytes);
  auto layout = p->Layout();
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->FrameBytes, want.frameBytes);
  EXPECT_EQ(layout->IntraData, want.intraData);
  EXPECT_EQ(layout->IntraParity, want.intraParity);
  EXPECT_EQ(layout->IntraShardSize(), want.intraShardSize);
  EXPECT_EQ(layout->InterData, p->InterData);
  EXPECT_EQ(layout->InterParity, p->InterParity);
  EXPECT_EQ(p->PayloadBytesPerFrame(), want.payloadPerFrame);
  EXPECT_NEAR(p->Redundancy(), want.redundancy, 5e-5);
  EXPECT_EQ(std::lround(p->Redundancy() * 100), want.percent);
  EXPECT_EQ(p->Evidence, want.evidence);
  EXPECT_EQ(String(p->Evidence), want.evidenceText);
  EXPECT_TRUE(p->Validate()) << p->Validate().error().text();
  EXPECT_DOUBLE_EQ(p->Estimate(0, 0).BytesPerSecond, want.bytesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Builtin, ProfileTable, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<Expected>& param) {
                           std::string n = param.param.name;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(Profile, TableTexts) {
  auto archive = Lookup("archive");
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->Summary,
            "dense, for channels that do not re-encode (disk, object storage, USB, torrent)");
  EXPECT_EQ(archive->Margin, 16);
  EXPECT_EQ(archive->EvidenceNote, "H.264 to CRF 23");
  auto social = Lookup("social");
  ASSERT_TRUE(social);
  EXPECT_EQ(social->Summary,
            "toughest, for platforms, readable even from the bottom of the rendition ladder");
  EXPECT_EQ(social->EvidenceNote, "YouTube, 9 renditions");
  auto hd = Lookup("social-hd");
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->Summary, "denser, for platforms, when you can retrieve at 426p or better");
  EXPECT_EQ(hd->EvidenceNote, "YouTube, 10 renditions");
  EXPECT_EQ(hd->Margin, 30);
}

TEST(Profile, AllAndNamesSorted) {
  const std::vector<std::string> want = {"archive", "social", "social-hd"};
  EXPECT_EQ(Names(), want);
  const auto all = All();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Name, want[i]);
}

TEST(Profile, LookupNormalisesAndFails) {
  // White space is stripped as Unicode knows it (no-break and ideographic spaces, next line);
  // the Turkish capital I with a dot lower-cases to i.
  for (const char* typed : {"ARCHIVE", "archive\n", "  Archive\t", "archive\u00a0",
                            "\u3000\u0085archive\u2009", "ARCH\u0130VE"}) {
    auto p = Lookup(typed);
    ASSERT_TRUE(p) << typed;
    EXPECT_EQ(p->Name, "archive");
  }
  auto hd = Lookup(" SOCIAL-HD ");
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->Name, "social-hd");

  struct Case {
    const char* typed;
    const char* message;
  } cases[] = {
      {"tiktok", "unknown profile \"tiktok\", available: archive, social, social-hd"},
      {" Bogus\n", "unknown profile \" Bogus\\n\", available: archive, social, social-hd"},
      {"", "unknown profile \"\", available: archive, social, social-hd"},
      {"a\"b\\\x01", "unknown profile \"a\\\"b\\\\\\x01\", available: archive, social, social-hd"},

      // Quoting: printable characters as they are, other spaces, format characters and
      // controls escaped, bytes that are not UTF-8 as \xNN.
      {"caf\u00e9 \U0001F600",
       "unknown profile \"caf\u00e9 \U0001F600\", available: archive, social, social-hd"},
      {"a\u00a0b\u200bc\u00add\x7f",
       "unknown profile \"a\\u00a0b\\u200bc\\u00add\\x7f\", available: archive, social, social-hd"},
      {"\u0085x\U000E0001\xff\xc3",
       "unknown profile \"\\u0085x\\U000e0001\\xff\\xc3\", available: archive, social, social-hd"},
      {"\xed\xa0\x80",
       "unknown profile \"\\xed\\xa0\\x80\", available: archive, social, social-hd"},
      // A zero-width space is no white space: it stays and is shown escaped.
      {"\u200barchive",
       "unknown profile \"\\u200barchive\", available: archive, social, social-hd"},
  };
  for (const auto& c : cases) {
    auto p = Lookup(c.typed);
    ASSERT_FALSE(p) << c.typed;
    EXPECT_EQ(p.error().text(), c.message);
  }
}

TEST(Profile, EvidenceText) {
  EXPECT_EQ(String(Evidence::Unmeasured), "unmeasured");
  EXPECT_EQ(String(Evidence::Local), "local");
  EXPECT_EQ(String(Evidence::Platform), "platform");
  EXPECT_EQ(String(static_cast<Evidence>(7)), "unmeasured");
  EXPECT_EQ(String(static_cast<Evidence>(-1)), "unmeasured");
  EXPECT_FALSE(Verified(Evidence::Unmeasured));
  EXPECT_TRUE(Verified(Evidence::Platform));
}

TEST(Profile, Estimates) {
  struct Case {
    const char* name;
    int64_t sealed;
    int64_t frames;
  } cases[] = {
      {"archive", 1847552, 70},
      {"archive", 1847553, 140},
      {"archive", 0, 70},
      {"archive", 1, 70},
      {"social", 3936, 32},
      {"social", 3937, 64},
      {"social", 0, 32},
      {"social-hd", 18144, 32},
      {"social-hd", 18145, 64},
      // An empty file packed and sealed is a few hundred bytes: one block everywhere.
      {"archive", 120, 70},
      {"social", 120, 32},
      {"social-hd", 120, 32},
  };
  for (const auto& c : cases) {
    auto p = Lookup(c.name);
    ASSERT_TRUE(p);
    const CostEstimate e = p->Estimate(7, c.sealed);
    EXPECT_EQ(e.Profile.Name, c.name);
    EXPECT_EQ(e.InputBytes, 7);
    EXPECT_EQ(e.SealedBytes, c.sealed);
    EXPECT_EQ(e.Frames, c.frames) << c.name << " " << c.sealed;
    EXPECT_DOUBLE_EQ(e.Seconds, static_cast<double>(c.frames) / 30) << c.name << " " << c.sealed;
  }
}

TEST(Profile, ValidateFaults) {
  const Profile base = *Lookup("social");
  struct Case {
    const char* what;
    Profile p;
    const char* message;
  };
  std::vector<Case> cases;
  auto with = [&](auto change) {
    Profile p = base;
    change(p);
    return p;
  };
  cases.push_back({"8 levels", with([](Profile& p) { p.Levels = 8; }),
                   "profile \"social\": 8 amplitude levels, expected 2, 4 or 16"});
  cases.push_back({"cell size", with([](Profile& p) { p.CellSize = 0; }),
                   "profile \"social\": cell size must be positive"});
  cases.push_back({"margin", with([](Profile& p) { p.Margin = 961; }),
                   "profile \"social\": margins leave no room for cells in 1080x1920"});
  cases.push_back({"fps", with([](Profile& p) { p.FPS = 0; }),
                   "profile \"social\": frame rate must be positive"});
  cases.push_back(
      {"ratio", with([](Profile& p) { p.IntraParityRatio = 0; }),
       "profile \"social\": fec: invalid layout: intra parity ratio 0.000 is outside (0, 1)"});
  cases.push_back({"inter", with([](Profile& p) { p.InterParity = 0; }),
                   "profile \"social\": fec: invalid layout: inter shards must be positive"});
  // 164 payload bytes per block spread over 201 frames: less than one byte per frame.
  cases.push_back({"capacity", with([](Profile& p) {
                     p.InterData = 1;
                     p.InterParity = 200;
                   }),
                   "profile \"social\": no payload capacity left after parity"});
  cases.push_back({"name quoted", with([](Profile& p) {
                     p.Name = "so\tcial";
                     p.FPS = -1;
                   }),
                   "profile \"so\\tcial\": frame rate must be positive"});
  for (const auto& c : cases) {
    auto status = c.p.Validate();
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error().text(), c.message) << c.what;
  }
  // The layout failure keeps its kind through the wrapping.
  auto status = cases[4].p.Validate();
  EXPECT_TRUE(Is(status.error(), fec::ErrInvalidLayout));
}

TEST(Profile, FailingLayoutGivesZeroEstimate) {
  Profile p = *Lookup("archive");
  p.IntraParityRatio = 1;
  EXPECT_EQ(p.PayloadBytesPerFrame(), 0);
  EXPECT_EQ(p.Redundancy(), 0);
  const CostEstimate e = p.Estimate(10, 10);
  EXPECT_EQ(e.Frames, 0);
  EXPECT_EQ(e.Seconds, 0);
  EXPECT_EQ(e.BytesPerSecond, 0);
}

TEST(Profile, EstimateWithoutFrameRate) {
  Profile p = *Lookup("social");
  p.FPS = 0;
  const CostEstimate e = p.Estimate(10, 3937);
  EXPECT_EQ(e.Frames, 64);
  EXPECT_EQ(e.Seconds, 0);
  EXPECT_EQ(e.BytesPerSecond, 0);
}

TEST(Profile, GridEdges) {
  Profile p = *Lookup("archive");
  p.Margin = 540;  // height − 2 × margin = 0
  EXPECT_EQ(p.Grid(), (GridSize{0, 0}));
  EXPECT_EQ(p.RawBytesPerFrame(), 0);
  p = *Lookup("archive");
  p.Levels = 16;
  EXPECT_EQ(p.BitsPerCell(), 4);
  p.Levels = 3;
  EXPECT_EQ(p.BitsPerCell(), 0);
}

}  // namespace
}  // namespace morvantile::profile
