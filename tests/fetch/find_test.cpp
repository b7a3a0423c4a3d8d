#include "fetch/find.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"
#include "tools/locate.h"

namespace morvantile::fetch {
namespace {

namespace fs = std::filesystem;

TEST(FindTest, FixedDirectoriesInOrder) {
  EXPECT_EQ(ytdlpPlaces(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin",
                                                     "/opt/local/bin", "/usr/bin"}));
}

TEST(FindTest, FindsAndFails) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "a" / "yt-dlp");
  testing::writeScript(tmp / "b" / "yt-dlp");
  testing::ScopedEnv path("PATH", (tmp / "nothing").string());

  const std::vector<std::string> places = {(tmp / "a").string(), (tmp / "b").string()};
  EXPECT_EQ(findIn(places).value(), (tmp / "b" / "yt-dlp").string());

  const std::vector<std::string> empty = {(tmp / "a").string(), "/nonexistent"};
  auto missing = findIn(empty);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "fetch: yt-dlp not found: looked in PATH and " + empty[0] + ", /nonexistent");
  EXPECT_TRUE(Is(missing.error(), ErrYtDlpNotFound));
  EXPECT_FALSE(Is(missing.error(), tools::ErrNotInstalled));

  // The installed yt-dlp is found in the fixed directories without PATH.
  auto found = Find();
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(fs::path(*found).filename(), "yt-dlp");
}

}  // namespace
}  // namespace morvantile::fetch
