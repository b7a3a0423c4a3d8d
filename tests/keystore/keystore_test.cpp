#include "keystore/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/support.h"

namespace morvantile::keystore {
namespace {

namespace fs = std::filesystem;
using morvantile::testing::readText;
using morvantile::testing::TempDir;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void setMode(const fs::path& p, mode_t mode) {
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Saves the variables the store reads and restores them afterwards, so each test states its
// own environment.
class Environment {
 public:
  Environment() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      const char* v = std::getenv(kNames[i]);
      saved_[i] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~Environment() {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

 private:
  static constexpr std::array<const char*, 3> kNames = {kHomeVariable, kIdentityVariable, "HOME"};
  std::array<std::optional<std::string>, 3> saved_;
};

// Runs a test body inside `dir` as the working directory and returns to the previous one.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path previous_;
};

TEST(PublicPathForTest, FollowsTheExtensionRule) {
  struct Case {
    const char* identity;
    const char* publicPath;
  };
  const Case cases[] = {
      {"/home/me/.morvantile/identity.mrvtkey", "/home/me/.morvantile/identity.mrvtpub"},
      {"/home/me/.morvantile/identity", "/home/me/.morvantile/identity.mrvtpub"},
      {"me.key", "me.key.mrvtpub"},
      {"ME.MRVTKEY", "ME.MRVTKEY.mrvtpub"},
      {"dir.d/me", "dir.d/me.mrvtpub"},
      {"a.mrvtkey.mrvtkey", "a.mrvtkey.mrvtpub"},
      {"keys/.mrvtkey", "keys/.mrvtpub"},
      {"x.mrvtkey.bak", "x.mrvtkey.bak.mrvtpub"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PublicPathFor(c.identity).string(), c.publicPath) << c.identity;
  }
}

TEST(StoreDirTest, EnvironmentAndHome) {
  Environment env;
  Environment::set(kHomeVariable, "some//store/./");
  Environment::set("HOME", "/home/someone");
  auto dir = StoreDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->string(), "some//store/./");  // taken as it is

  Environment::set(kHomeVariable, "");
  dir = StoreDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->string(), "/home/someone/.morvantile");

  Environment::unset(kHomeVariable);
  Environment::set("HOME", "/home/someone//");
  dir = StoreDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->string(), "/home/someone/.morvantile");

  Environment::unset("HOME");
  dir = StoreDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "cannot locate your home directory: $HOME is not defined");
  auto identity = DefaultIdentityPath();
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().text(), dir.error().text());
}

TEST(DefaultIdentityPathTest, ChoosesBetweenTheNames) {
  Environment env;
  TempDir tmp;
  Environment::set(kHomeVariable, tmp.path().string());
  Environment::unset(kIdentityVariable);

  // Neither file exists: the modern name.
  auto path = DefaultIdentityPath();
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, tmp / "identity.mrvtkey");

  // Only the old name exists: it is the default.
  morvantile::testing::writeBytes(tmp / "identity", {'x'});
  path = DefaultIdentityPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp / "identity");

  // Both exist: the modern name wins.
  morvantile::testing::writeBytes(tmp / "identity.mrvtkey", {'y'});
  path = DefaultIdentityPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp / "identity.mrvtkey");

  // The variable wins even when nothing is there, and is not cleaned.
  Environment::set(kIdentityVariable, "nowhere//me.mrvtkey");
  path = DefaultIdentityPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->string(), "nowhere//me.mrvtkey");

  // Without MORVANTILE_HOME the store is under $HOME.
  Environment::unset(kIdentityVariable);
  Environment::unset(kHomeVariable);
  Environment::set("HOME", tmp.path().string());
  path = DefaultIdentityPath();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, tmp / ".morvantile" / "identity.mrvtkey");
}

TEST(WriteIdentityFileTest, CreatesPrivateFileAndDirectories) {
  TempDir tmp;
  const fs::path path = tmp / "a" / "b" / "identity.mrvtkey";
  const ::mode_t old = ::umask(0);  // the file must end 0600 even under a permissive umask
  auto written = WriteIdentityFile(path, "morvantile-secret-v1:abc", false);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(readText(path), "morvantile-secret-v1:abc\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
}

TEST(WriteIdentityFileTest, ExactlyOneNewline) {
  TempDir tmp;
  for (const std::string text : {"", "x", "line\n"}) {
    std::string name = "f";
    name += std::to_string(text.size());
    const fs::path path = tmp / name;
    ASSERT_TRUE(WriteIdentityFile(path, text, false));
    EXPECT_EQ(readText(path), text + "\n");
  }
}

// Only directories the write made are narrowed: a shared sticky directory, a home directory or
// any other that was there keeps its mode, and a fresh nested one ends 0700.
TEST(WriteIdentityFileTest, LeavesExistingDirectoriesAlone) {
  TempDir tmp;
  struct Case {
    const char* dir;  // made under tmp with `mode`
    mode_t mode;
  };
  const Case cases[] = {{"shared", 01777}, {"home", 0755}, {"tight", 0700}, {"group", 0750}};
  const ::mode_t old = ::umask(0);
  for (const Case& c : cases) {
    const fs::path dir = tmp / c.dir;
    fs::create_directory(dir);
    setMode(dir, c.mode);
    auto written = WriteIdentityFile(dir / "id.mrvtkey", "morvantile-secret-v1:x", false);
    ASSERT_TRUE(written) << c.dir << ": " << written.error().text();
    EXPECT_EQ(modeOf(dir), c.mode) << c.dir;
    EXPECT_EQ(modeOf(dir / "id.mrvtkey"), 0600u) << c.dir;
  }

  // Fresh directories under the sticky one are the write's own: narrowed, the sticky one not.
  const fs::path nested = tmp / "shared" / "x" / "y";
  auto written = WriteIdentityFile(nested / "id.mrvtpub", "morvantile-public-v1:x", false);
  ::umask(old);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(tmp / "shared" / "x"), 0700u);
  EXPECT_EQ(modeOf(tmp / "shared"), 01777u);
  EXPECT_EQ(modeOf(nested / "id.mrvtpub"), 0600u);
}

TEST(WriteIdentityFileTest, CurrentDirectoryIsLeftAlone) {
  TempDir tmp;
  setMode(tmp.path(), 0755);
  {
    WorkingDirectory cwd(tmp.path());
    auto written = WriteIdentityFile("me.mrvtkey", "text", false);
    ASSERT_TRUE(written) << written.error().text();
  }
  EXPECT_EQ(readText(tmp / "me.mrvtkey"), "text\n");
  EXPECT_EQ(modeOf(tmp / "me.mrvtkey"), 0600u);
  EXPECT_EQ(modeOf(tmp.path()), 0755u);
}

TEST(WriteIdentityFileTest, NoSilentOverwrite) {
  TempDir tmp;
  const fs::path path = tmp / "identity.mrvtkey";
  morvantile::testing::writeBytes(path, {'o', 'l', 'd'});
  setMode(path, 0644);

  auto refused = WriteIdentityFile(path, "new", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), path.string() + " already exists; pass -force to overwrite it");
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(modeOf(path), 0644u);

  auto forced = WriteIdentityFile(path, "new", true);
  ASSERT_TRUE(forced) << forced.error().text();
  EXPECT_EQ(readText(path), "new\n");
  EXPECT_EQ(modeOf(path), 0600u);

  // A longer old file is truncated, not partly overwritten.
  morvantile::testing::writeBytes(path, std::vector<uint8_t>(100, 'z'));
  ASSERT_TRUE(WriteIdentityFile(path, "short", true));
  EXPECT_EQ(readText(path), "short\n");
}

TEST(WriteIdentityFileTest, FailuresAreReported) {
  TempDir tmp;
  morvantile::testing::writeBytes(tmp / "plain", {'x'});
  // A parent that is a file.
  auto underFile = WriteIdentityFile(tmp / "plain" / "id", "t", false);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().text(), "mkdir " + (tmp / "plain").string() + ": not a directory");
  // The path is a directory.
  fs::create_directory(tmp / "dir");
  auto onDir = WriteIdentityFile(tmp / "dir", "t", true);
  ASSERT_FALSE(onDir);
  EXPECT_EQ(onDir.error().text(), "open " + (tmp / "dir").string() + ": is a directory");
  auto onDirNoForce = WriteIdentityFile(tmp / "dir", "t", false);
  ASSERT_FALSE(onDirNoForce);
  EXPECT_EQ(onDirNoForce.error().text(),
            (tmp / "dir").string() + " already exists; pass -force to overwrite it");
}

TEST(RestrictToOwnerTest, NarrowsOnlyWhatDiffers) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool directory;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"file-open", false, 0644, 0600},
      {"file-exec", false, 0700, 0600},
      {"file-tight", false, 0400, 0600},
      {"file-setuid", false, 04600, 04600},  // special bits are ignored: already owner-only
      {"dir-open", true, 0755, 0700},
      {"dir-sticky", true, 01700, 01700},
      {"dir-tight", true, 0500, 0700},
  };
  for (const Case& c : cases) {
    const fs::path p = tmp / c.name;
    if (c.directory) {
      fs::create_directory(p);
    } else {
      morvantile::testing::writeBytes(p, {'x'});
    }
    setMode(p, c.before);
    auto r = restrictToOwner(p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(modeOf(p), c.after) << c.name;
  }

  // Links are followed: the target is narrowed.
  morvantile::testing::writeBytes(tmp / "target", {'x'});
  setMode(tmp / "target", 0666);
  fs::create_symlink(tmp / "target", tmp / "link");
  ASSERT_TRUE(restrictToOwner(tmp / "link"));
  EXPECT_EQ(modeOf(tmp / "target"), 0600u);

  auto missing = restrictToOwner(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "stat " + (tmp / "missing").string() + ": no such file or directory");
}

}  // namespace
}  // namespace morvantile::keystore
