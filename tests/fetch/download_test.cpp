#include "fetch/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace morvantile::fetch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAddress = "https://8.8.8.8/watch?v=abc";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A stand-in for yt-dlp: records its arguments and working directory beside itself, then runs
// `body` in the download directory.
class GetTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(download); }

  std::string standIn(const std::string& body) {
    return testing::writeScript(tmp / "yt-dlp", "printf '%s\\n' \"$@\" > '" +
                                                    (tmp / "args").string() + "'\npwd > '" +
                                                    (tmp / "cwd").string() + "'\n" + body);
  }

  Result<std::string> get(const std::string& body, int64_t limit,
                          std::string_view address = kAddress) {
    return Get(tools::CancelToken(), standIn(body), address, download.string(), limit);
  }

  testing::TempDir tmp;
  fs::path download =
      tmp / "dl [1]*";  // wildcard characters in the directory name match only themselves
};

TEST_F(GetTest, ArgumentListAndWorkingDirectory) {
  auto path = get("printf data > download.mp4", kDownloadLimit, "  https://8.8.8.8/watch?v=abc  ");
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, (download / "download.mp4").string());
  EXPECT_EQ(lines(testing::readText(tmp / "args")),
            (std::vector<std::string>{"--no-config", "--no-playlist", "-f", "bv*/b", "-S", "res,br",
                                      "--no-part", "--no-mtime", "-o", "download.%(ext)s",
                                      "--paths", download.string(), "--max-filesize", "8589934592",
                                      "--", kAddress}));
  EXPECT_EQ(testing::readText(tmp / "cwd"), fs::canonical(download).string() + "\n");

  ASSERT_TRUE(get("printf data > download.mp4", 0).has_value());
  EXPECT_EQ(lines(testing::readText(tmp / "args")),
            (std::vector<std::string>{"--no-config", "--no-playlist", "-f", "bv*/b", "-S", "res,br",
                                      "--no-part", "--no-mtime", "-o", "download.%(ext)s",
                                      "--paths", download.string(), "--", kAddress}));
}

TEST_F(GetTest, RefusedAddressNeverStartsYtDlp) {
  auto path = get("printf data > download.mp4", 0, "https://127.0.0.1/v");
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(),
            "\"127.0.0.1\" resolves to 127.0.0.1, which is not a public address");
  EXPECT_FALSE(fs::exists(tmp / "args"));
}

TEST_F(GetTest, FileChoiceAndLimits) {
  struct Case {
    std::string body;
    int64_t limit;
    std::string file;   // expected file name, when it succeeds
    std::string error;  // expected error otherwise
  };
  const std::vector<Case> cases = {
      {"head -c 10 /dev/zero > download.mp4; head -c 20 /dev/zero > download.webm; head -c 99 "
       "/dev/zero > other.mkv",
       0, "download.webm", ""},
      {"head -c 20 /dev/zero > download.mp4; head -c 20 /dev/zero > download.webm", 0,
       "download.mp4", ""},
      {": > download.mp4", 0, "", "the downloaded file is empty"},
      {"head -c 30 /dev/zero > download.mp4", 20, "",
       "the downloaded video is 30 bytes, over the 20 byte limit"},
      {"head -c 20 /dev/zero > download.mp4", 20, "download.mp4", ""},
      {"echo '  [download] File is larger than max-filesize  ' >&2", 20, "",
       "yt-dlp downloaded nothing: [download] File is larger than max-filesize"},
      {"ln -s missing download.aaa; head -c 5 /dev/zero > download.mp4", 0, "",
       "stat " + (tmp / "dl [1]*" / "download.aaa").string() + ": no such file or directory"},
      {"head -c 5 /dev/zero > download.aaa; ln -s missing download.mp4", 0, "download.aaa", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(download);
    fs::create_directories(download);
    auto path = get(c.body, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(path.has_value()) << c.body << ": " << path.error().text();
      EXPECT_EQ(*path, (download / c.file).string());
    } else {
      ASSERT_FALSE(path.has_value()) << c.body;
      EXPECT_EQ(path.error().text(), c.error);
    }
  }
}

TEST_F(GetTest, FailingRunShowsTheTailOfItsErrors) {
  auto path =
      get("head -c 1500 /dev/zero | tr '\\000' a >&2; head -c 500 /dev/zero | tr '\\000' b >&2; "
          "echo >&2; exit 1",
          0);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "yt-dlp failed: exit status 1: ..." + std::string(500, 'b'));

  auto missing = Get(tools::CancelToken(), "/nonexistent/yt-dlp", kAddress, download.string(), 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "yt-dlp failed: fork/exec /nonexistent/yt-dlp: no such file or directory: ");
}

TEST_F(GetTest, CancellationReturnsTheTokensOwnError) {
  std::string script = standIn("touch '" + (tmp / "started").string() +
                               "'; echo partial > download.mp4; exec sleep 30");
  tools::CancelToken token;
  std::thread canceller([&] {
    while (!fs::exists(tmp / "started")) std::this_thread::sleep_for(5ms);
    token.cancel();
  });
  auto path = Get(token, script, kAddress, download.string(), 0);
  canceller.join();
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "context canceled");
  EXPECT_TRUE(Is(path.error(), tools::ErrCanceled));
}

TEST(TailTest, Table) {
  const std::string exact(500, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"  short  \n", "short"},
      {exact, exact},
      {" \n" + exact + "\n\n", exact},
      {"y" + exact, "..." + exact},
      {std::string(2000, 'z'), "..." + std::string(500, 'z')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tail(in), want);
  // The cut counts bytes, even inside a character.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(tail(accents), "..." + accents.substr(100));
}

TEST_F(GetTest, YtDlpGetsNoDroppedVariable) {
  testing::ScopedEnv secret("MORVANTILE_TEST_PASSPHRASE", "hunter2-passphrase");
  testing::ScopedEnv other("MORVANTILE_TEST_OTHER", "kept");
  const std::vector<std::string> drop = {"MORVANTILE_TEST_PASSPHRASE"};
  auto path = Get(tools::CancelToken(),
                  standIn("env > '" + (tmp / "env").string() + "'\nprintf data > download.mp4"),
                  kAddress, download.string(), 0, drop);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  const std::string env = testing::readText(tmp / "env");
  EXPECT_EQ(env.find("hunter2"), std::string::npos);
  EXPECT_NE(env.find("MORVANTILE_TEST_OTHER=kept\n"), std::string::npos);
}

TEST_F(GetTest, YtDlpErrorsAreShownEscaped) {
  auto path = get("printf 'ERROR: \\033[0;31mgone\\033[0m \\342\\201\\246x\\n' >&2; exit 1", 0);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(),
            "yt-dlp failed: exit status 1: ERROR: \\x1b[0;31mgone\\x1b[0m \\u2066x");
  path = get("printf 'skipped \\033[2J\\n' >&2", 0);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "yt-dlp downloaded nothing: skipped \\x1b[2J");
}

}  // namespace
}  // namespace morvantile::fetch
