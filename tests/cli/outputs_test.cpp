// Every command that writes a file, against what may already stand at the output's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/workspace.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

// What stands at the output's name before the command runs.
enum class There { DanglingLink, File0644, Directory };

struct Case {
  const char* command;
  bool force;
  There there;
};

std::string describe(const Case& c) {
  const char* what = c.there == There::DanglingLink ? "dangling link"
                     : c.there == There::File0644   ? "existing 0644 file"
                                                    : "existing directory";
  return std::string(c.command) + (c.force ? " -force, " : ", ") + what;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << describe(c);
}

// The workspace lives for the whole suite, so each case must use its own output name.
class OutputsTest : public ::testing::TestWithParam<Case> {
 protected:
  // One sealed container and one video of it, shared by every case.
  static void SetUpTestSuite() {
    ws_ = new Workspace();
    ws_->write("in.txt", "the plaintext\n");
    ws_->write("pw", "correct horse battery\n");
    auto sealed = ws_->run(
        with({"seal", "-in", "in.txt", "-out", "in.mrvt", "-passphrase-file", "pw"}, kCheapKdf));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    auto encoded = ws_->run(with({"encode", "-in", "in.txt", "-out", "in.mp4", "-profile", "social",
                                  "-passphrase-file", "pw"},
                                 kCheapKdf));
    ASSERT_EQ(encoded.status, 0) << encoded.err;
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }
  static Workspace* ws_;
};
Workspace* OutputsTest::ws_ = nullptr;

// A directory at the name always fails with "is a directory"; otherwise, without -force, any
// existing name, even a dangling link, fails with "already exists"; with -force the name becomes a
// regular file. The link's target must never be created.
TEST_P(OutputsTest, WritesOnlyWhereItMay) {
  const Case& c = GetParam();
  const std::string label = describe(c);
  const std::string command = c.command;
  // FFmpeg learns the video's format from the name's extension.
  const std::string out = "out-" + testName(label) + (command == "encode" ? ".mp4" : "");
  const fs::path outPath = ws_->work() / out;
  const fs::path target = ws_->work() / (out + "-target");
  switch (c.there) {
    case There::DanglingLink:
      fs::create_symlink(target, outPath);
      break;
    case There::File0644:
      ws_->write(out, "old");
      fs::permissions(outPath, fs::perms(0644));
      break;
    case There::Directory:
      fs::create_directory(outPath);
      break;
  }
  std::vector<std::string> args;
  if (command == "seal") args = with({"seal", "-in", "in.txt"}, kCheapKdf);
  if (command == "open") args = {"open", "-in", "in.mrvt"};
  if (command == "encode")
    args = with({"encode", "-in", "in.txt", "-profile", "social"}, kCheapKdf);
  if (command == "decode") args = {"decode", "-in", "in.mp4", "-profile", "social"};
  args = with(args, {"-out", out, "-passphrase-file", "pw"});
  if (c.force) args.push_back("-force");
  auto r = ws_->run(args);

  struct stat st {};
  // lstat sees a link left in place as the link itself, not as its missing target.
  ASSERT_EQ(::lstat(outPath.c_str(), &st), 0) << label;
  EXPECT_FALSE(fs::exists(target)) << label << ": the link was followed";
  if (c.there == There::Directory) {
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "morvantile " + command + ": open " + out + ": is a directory\n") << label;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << label;
  } else if (!c.force) {
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "morvantile " + command + ": " + out +
                         " already exists; pass -force to overwrite it\n")
        << label;
    EXPECT_EQ(S_ISLNK(st.st_mode), c.there == There::DanglingLink) << label;
  } else {
    EXPECT_EQ(r.status, 0) << label << ": " << r.err;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << label;
    // Decrypted files and containers are the owner's alone; a video follows the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const mode_t want = command == "encode" ? (0666 & ~mask) : 0600;
    EXPECT_EQ(st.st_mode & 07777, want) << label;
    // Only open and decode write the plaintext back, so only their contents are compared.
    if (command == "open" || command == "decode") {
      EXPECT_EQ(ws_->read(out), "the plaintext\n") << label;
    }
  }
  // Even on success no temporary ".morvantile-" file may remain.
  for (const auto& e : fs::directory_iterator(ws_->work())) {
    EXPECT_EQ(e.path().filename().string().find(".morvantile-"), std::string::npos)
        << label << ": " << e.path().filename();
  }
}

// Four commands, two force settings and three occupants give 24 cases.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (const char* command : {"seal", "open", "encode", "decode"}) {
    for (bool force : {false, true}) {
      for (There there : {There::DanglingLink, There::File0644, There::Directory})
        cases.push_back({command, force, there});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Matrix, OutputsTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return testName(describe(p.param));
                         });

}  // namespace
}  // namespace morvantile::testing
