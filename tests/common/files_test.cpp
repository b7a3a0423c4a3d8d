/*
 * Tests the path and file helpers: splitting names and directories, joining with cleaning,
 * creating directories while reporting what was made, exclusive file writing with modes, and the
 * shared wording of system errors. Each table checks one helper against expected text. The file
 * tests work in a temporary directory and inspect results with stat and the support read and write
 * helpers. Error texts follow one pattern: the operation, an optional path, then the system
 * description starting with a lowercase letter.
 */
#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/oserror.h"
#include "support/support.h"

namespace morvantile {
namespace {

using morvantile::testing::TempDir;

// Returns the permission and special bits (07777) of p and fails the test if stat fails; st starts
// zeroed, so a failed stat yields 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct PathCase {
  std::string_view in;
  std::string_view want;
};

TEST(BaseNameTest, Table) {
  const PathCase cases[] = {
      {"notes.txt", "notes.txt"},
      {"dir/notes.txt", "notes.txt"},
      {"dir/notes.txt/", "notes.txt"},
      {"/a/b/", "b"},
      {"", "."},
      {"///", "/"},
      {"/", "/"},
      {"./x.mrvt", "x.mrvt"},
      {"a//", "a"},
  };
  // Trailing slashes go before the last element is taken, so an empty path gives "." and a path of
  // slashes alone gives "/".
  for (const PathCase& c : cases) EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

TEST(JoinPathTest, Table) {
  struct Case {
    std::string_view a, b, want;
  };
  const Case cases[] = {
      {"/home/me/", ".morvantile", "/home/me/.morvantile"},
      {"store/../other", "identity", "other/identity"},
      {"", "identity", "identity"},
      {"dir", "", "dir"},
      {"", "", ""},
      {".", "-x", "-x"},
      {"/usr//bin", "ffmpeg", "/usr/bin/ffmpeg"},
  };
  // The joined result is cleaned: "store/../other" plus "identity" gives "other/identity", an
  // empty side leaves the other, and "." plus "-x" gives "-x".
  for (const Case& c : cases) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  // Cleaning alone is tested with the text helpers.
  const PathCase dirs[] = {
      {"", "."},
      {"a", "."},
      {"a//b/./c/", "a/b/c"},
      {"/a/../../b", "/"},
      {"../x/../../y", "../.."},
      {"/", "/"},
      {"dir/file", "dir"},
      {"/file", "/"},
      {"a/b/c", "a/b"},
      {"a//b/", "a/b"},
  };
  // A bare name gives "." and "/file" gives "/"; "../x/../../y" cleans to "../../y", so its
  // directory is "../..".
  for (const PathCase& c : dirs) EXPECT_EQ(dirPart(c.in), c.want) << c.in;
}

TEST(MakeDirectoriesTest, ReportsWhatItMadeAndLeavesTheRest) {
  TempDir tmp;
  const std::string top = (tmp / "a").string();
  const std::string nested = (tmp / "a" / "b" / "c").string();
  std::vector<std::string> created;
  ASSERT_TRUE(makeDirectories(nested, 0700, &created));
  // Each directory made is listed, from the outermost to the innermost.
  EXPECT_EQ(created, (std::vector<std::string>{top, (tmp / "a" / "b").string(), nested}));

  // Again: nothing is made, nothing reported.
  created.clear();
  ASSERT_TRUE(makeDirectories(nested, 0700, &created));
  EXPECT_TRUE(created.empty());
  ASSERT_TRUE(makeDirectories(nested, 0700));

  morvantile::testing::writeBytes(tmp / "file", {'x'});
  // A regular file in the path stops mkdir at that component, and the error names that file.
  auto blocked = makeDirectories((tmp / "file" / "sub").string(), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + (tmp / "file").string() + ": not a directory");
}

TEST(WriteFileTest, ExclusiveUnlessForcedAndModes) {
  TempDir tmp;
  const std::string path = (tmp / "out.bin").string();
  const std::vector<uint8_t> first{1, 2, 3}, second{9};
  // With default options the create is exclusive and the new file gets mode 0600.
  ASSERT_TRUE(writeFile(path, first, {}));
  EXPECT_EQ(modeOf(path), 0600u);
  auto refused = writeFile(path, second, {});
  ASSERT_FALSE(refused);
  // Without force the existing file keeps its content, and the error suggests -force.
  EXPECT_EQ(refused.error().text(), path + " already exists; pass -force to overwrite it");
  EXPECT_EQ(morvantile::testing::readBytes(path), first);

  // Forced: replaced and truncated; the mode stays unless an exact one is asked for.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(writeFile(path, second, {.force = true}));
  EXPECT_EQ(morvantile::testing::readBytes(path), second);
  // A forced write keeps the existing 0644 because exactMode is not set.
  EXPECT_EQ(modeOf(path), 0644u);
  // exactMode applies the requested mode even to a file that already exists.
  ASSERT_TRUE(writeFile(path, first, {.force = true, .mode = 0600, .exactMode = true}));
  EXPECT_EQ(morvantile::testing::readBytes(path), first);
  EXPECT_EQ(modeOf(path), 0600u);

  const std::string missing = (tmp / "no/dir/x").string();
  // Missing parent directories are not created, so the open fails with the system text.
  EXPECT_EQ(writeFile(missing, first, {}).error().text(),
            "open " + missing + ": no such file or directory");
}

TEST(OsErrorTest, OneRuleForEveryDescription) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EPIPE), "broken pipe");
  EXPECT_EQ(systemError("write", EPIPE).text(), "write: broken pipe");
  EXPECT_EQ(pathError("open", "x", EACCES).text(), "open x: permission denied");
  const PathCase cases[] = {
      {"Killed", "killed"}, {"RPC struct is bad", "RPC struct is bad"}, {"", ""}, {"a", "a"},
      {"X", "x"},
  };
  // The table expects only the first letter to be lowered, and the text to be kept when the letter
  // after it is also uppercase; empty and one-letter texts are handled too.
  for (const PathCase& c : cases) EXPECT_EQ(lowerInitial(std::string(c.in)), c.want) << c.in;
}

}  // namespace
}  // namespace morvantile
