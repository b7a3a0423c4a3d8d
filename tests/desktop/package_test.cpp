// The Debian package as scripts/package.sh makes it from this build: its contents, its
// control fields, a program that runs once unpacked, and lintian's verdict.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/cli.h"
#include "desktop/desktop_support.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

std::string field(const std::string& dpkgDeb, const fs::path& deb, const std::string& name) {
  // Returns dpkg-deb's output with its trailing newline, hence the "\n" in the expected values.
  return runProgram({dpkgDeb, "--field", deb.string(), name}).out;
}

TEST(PackageTest, BuiltUnpackedRunAndCheckedByLintian) {
  const std::string dpkgDeb = toolPath("dpkg-deb", "dpkg");
  const std::string lintian = toolPath("lintian", "lintian");
  // Both tools are needed; toolPath names the package of any that is missing.
  ASSERT_FALSE(dpkgDeb.empty() || lintian.empty());
  TempDir dir;

  auto built = runProgram({(sourceDir() / "scripts/package.sh").string(), "-B", buildDir().string(),
                           "-o", (dir / "out").string()});
  ASSERT_EQ(built.status, 0) << built.err;
  const fs::path deb = dir / "out" / ("morvantile_" + std::string(cli::kVersion) + "_amd64.deb");
  // The script prints the path of the package it made, whose name carries kVersion.
  EXPECT_EQ(built.out, deb.string() + "\n");
  ASSERT_TRUE(fs::exists(deb));
  // The CPack staging directory must not be left behind in the output directory.
  EXPECT_FALSE(fs::exists(dir / "out/_CPack_Packages"));

  auto contents = runProgram({dpkgDeb, "--contents", deb.string()});
  ASSERT_EQ(contents.status, 0) << contents.err;
  for (const char* path :
       {"./usr/bin/morvantile", "./usr/share/man/man1/morvantile.1.gz",
        "./usr/share/bash-completion/completions/morvantile",
        "./usr/share/applications/morvantile.desktop", "./usr/share/mime/packages/morvantile.xml",
        "./usr/share/icons/hicolor/scalable/apps/morvantile.svg",
        "./usr/share/doc/morvantile/copyright", "./usr/share/doc/morvantile/changelog.gz"}) {
    // dpkg-deb lists each path at the end of a line after a space, so " path\n" matches only the
    // whole path.
    std::string line = " ";
    line.append(path).append("\n");
    EXPECT_TRUE(contains(contents.out, line)) << path;
  }

  EXPECT_EQ(field(dpkgDeb, deb, "Package"), "morvantile\n");
  EXPECT_EQ(field(dpkgDeb, deb, "Version"), std::string(cli::kVersion) + "\n");
  EXPECT_EQ(field(dpkgDeb, deb, "Architecture"), "amd64\n");
  EXPECT_EQ(field(dpkgDeb, deb, "Recommends"), "ffmpeg, yt-dlp\n");
  // Computed from the program's shared libraries.
  const std::string depends = field(dpkgDeb, deb, "Depends");
  // The trailing space keeps a name such as "libc6 " from matching a longer package name that
  // begins the same way.
  for (const char* library : {"libc6 ", "libsodium23 ", "libargon2-1 "}) {
    EXPECT_TRUE(contains(depends, library)) << depends;
  }

  const fs::path root = dir / "root";
  auto unpacked = runProgram({dpkgDeb, "-x", deb.string(), root.string()});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  // The unpacked program must run from where it was unpacked and report kVersion.
  auto version = runProgram({(root / "usr/bin/morvantile").string(), "version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string(cli::kVersion) + "\n");
  EXPECT_EQ(readText(root / "usr/share/mime/packages/morvantile.xml"),
            readText(sourceDir() / "data/morvantile.xml"));
  EXPECT_TRUE(contains(readText(root / "usr/share/applications/morvantile.desktop"),
                       "\nExec=morvantile -pause gui %f\n"));

  auto lint = runProgram({lintian, "--no-cfg", deb.string()});
  std::istringstream lines(lint.out);
  // Each lintian error line fails the test separately; warnings do not.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("E: ")) << line;
  }
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
}

}  // namespace
}  // namespace morvantile::testing
