#include "tools/locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"

namespace morvantile::tools {
namespace {

namespace fs = std::filesystem;

class LocateTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir(const std::string& name) { return tmp.path() / name; }
};

TEST_F(LocateTest, ExecutableInSkipsDirectoriesAndFilesWithoutExecuteBits) {
  fs::create_directories(dir("a") / "tool");
  testing::writeScript(dir("b") / "tool", {}, fs::perms::owner_read | fs::perms::owner_write);
  testing::writeScript(dir("c") / "tool", {}, fs::perms::owner_read | fs::perms::others_exec);
  fs::create_directories(dir("d"));
  fs::create_symlink(dir("c") / "tool", dir("d") / "tool");

  EXPECT_EQ(ExecutableIn("", "tool"), std::nullopt);
  EXPECT_EQ(ExecutableIn(dir("a").string(), "tool"), std::nullopt);
  EXPECT_EQ(ExecutableIn(dir("b").string(), "tool"), std::nullopt);
  EXPECT_EQ(ExecutableIn(dir("c").string() + "//./", "tool"), (dir("c") / "tool").string());
  EXPECT_EQ(ExecutableIn(dir("d").string(), "tool"),
            (dir("d") / "tool").string());  // link followed
  EXPECT_EQ(ExecutableIn(dir("missing").string(), "tool"), std::nullopt);
}

TEST_F(LocateTest, SearchOrderIsPathThenDirsThenPatterns) {
  const auto exec = fs::perms::owner_all;
  testing::writeScript(dir("onpath") / "tool", {}, exec);
  testing::writeScript(dir("fixed1") / "tool", {}, exec);
  testing::writeScript(dir("fixed2") / "tool", {}, exec);
  testing::writeScript(dir("pat-b") / "tool", {}, exec);
  fs::create_directories(dir("pat-a"));
  fs::create_directories(dir("notool"));
  fs::create_directories(dir("onlydir") / "tool");
  const std::vector<std::string> dirs = {dir("onlydir").string(), dir("fixed1").string(),
                                         dir("fixed2").string()};
  const std::vector<std::string> patterns = {dir("pat-*").string()};

  {
    testing::ScopedEnv path("PATH", dir("notool").string() + ":" + dir("onpath").string());
    EXPECT_EQ(Locate("tool", dirs, patterns).value(), (dir("onpath") / "tool").string());
  }
  {
    testing::ScopedEnv path("PATH", dir("notool").string());
    EXPECT_EQ(Locate("tool", dirs, patterns).value(), (dir("fixed1") / "tool").string());
    EXPECT_EQ(Locate("tool", {}, patterns).value(), (dir("pat-b") / "tool").string());
  }
}

TEST_F(LocateTest, RelativePathHitDoesNotCount) {
  testing::writeScript(dir("cwd") / "tool", {}, fs::perms::owner_all);
  testing::writeScript(dir("later") / "tool", {}, fs::perms::owner_all);
  const fs::path old = fs::current_path();
  fs::current_path(dir("cwd"));
  {
    testing::ScopedEnv path("PATH", ".:" + dir("later").string());
    auto found = Locate("tool", {}, {});
    EXPECT_FALSE(found.has_value());
    const std::vector<std::string> dirs = {dir("later").string()};
    EXPECT_EQ(Locate("tool", dirs, {}).value(), (dir("later") / "tool").string());
  }
  fs::current_path(old);
}

TEST_F(LocateTest, NotFoundErrorNamesEveryPlace) {
  testing::ScopedEnv path("PATH", dir("nothing").string());
  struct Case {
    std::vector<std::string> dirs;
    std::vector<std::string> patterns;
    std::string where;
  };
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"/x/bin", "/y/bin"}, {}, "/x/bin, /y/bin"},
      {{}, {"/opt/*/bin", "[bad"}, "/opt/*/bin, [bad"},
      {{"/x/bin"}, {"/opt/*/bin"}, "/x/bin, /opt/*/bin"},
  };
  for (const auto& c : cases) {
    auto found = Locate("morvantile-no-such-tool", c.dirs, c.patterns);
    ASSERT_FALSE(found.has_value());
    const Error& err = found.error();
    EXPECT_EQ(searchedPlaces(c.dirs, c.patterns), c.where);
    EXPECT_EQ(err.text(), "morvantile-no-such-tool not installed: looked in PATH and " + c.where);
    EXPECT_TRUE(Is(err, ErrNotInstalled));
  }
  constexpr ErrorKind other{"something else"};
  EXPECT_FALSE(Is(notFoundError("x", ""), other));
  EXPECT_EQ(packagePlaces(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin",
                                                       "/opt/local/bin", "/usr/bin"}));
}

}  // namespace
}  // namespace morvantile::tools
