#include "video/find.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"
#include "tools/locate.h"

namespace morvantile::video {
namespace {

namespace fs = std::filesystem;

TEST(FindTest, FixedDirectoriesInOrder) {
  EXPECT_EQ(ffmpegPlaces(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin",
                                                      "/opt/local/bin", "/usr/bin"}));
}

TEST(FindTest, FindsTheInstalledToolsWithoutPath) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto found = Find();
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(fs::path(found->ffmpeg).filename(), "ffmpeg");
  EXPECT_EQ(fs::path(found->ffprobe).filename(), "ffprobe");
  EXPECT_TRUE(fs::path(found->ffmpeg).is_absolute());
}

TEST(FindTest, SkipsUnusableEntriesAndPrefersPath) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "first" / "ffmpeg");  // a directory
  testing::writeScript(tmp / "first" / "ffprobe", {},
                       fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  testing::writeScript(tmp / "second" / "ffmpeg");
  testing::writeScript(tmp / "second" / "ffprobe");
  testing::writeScript(tmp / "onpath" / "ffprobe");
  const std::vector<std::string> places = {(tmp / "first").string(), (tmp / "second").string()};
  {
    testing::ScopedEnv path("PATH", (tmp / "nothing").string());
    auto found = findIn(places);
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(found->ffmpeg, (tmp / "second" / "ffmpeg").string());
    EXPECT_EQ(found->ffprobe, (tmp / "second" / "ffprobe").string());
  }
  {
    testing::ScopedEnv path("PATH", (tmp / "onpath").string());
    auto found = findIn(places);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->ffprobe, (tmp / "onpath" / "ffprobe").string());
  }
}

TEST(FindTest, MissingFfprobeReadsLikeMissingFfmpeg) {
  testing::TempDir tmp;
  testing::writeScript(tmp / "only-ffmpeg" / "ffmpeg");
  fs::create_directories(tmp / "empty");
  const std::vector<std::string> withFfmpeg = {(tmp / "only-ffmpeg").string(),
                                               (tmp / "empty").string()};
  const std::vector<std::string> withNothing = {(tmp / "empty").string(),
                                                (tmp / "only-ffmpeg/x").string()};
  testing::ScopedEnv path("PATH", (tmp / "empty").string());
  for (const auto& places : {withFfmpeg, withNothing}) {
    auto found = findIn(places);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().text(),
              "video: ffmpeg not found: looked in PATH and " + places[0] + ", " + places[1]);
    EXPECT_TRUE(Is(found.error(), ErrFFmpegNotFound));
    EXPECT_FALSE(Is(found.error(), tools::ErrNotInstalled));
  }
}

}  // namespace
}  // namespace morvantile::video
