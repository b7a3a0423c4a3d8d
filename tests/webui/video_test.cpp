// The video API over real HTTP with the real FFmpeg: the tools check, encode then decode, the
// decode refusals, a download by address through a stand-in yt-dlp, and a client that goes
// away while FFmpeg or yt-dlp works for it.
#include "video/video.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "client.h"
#include "fetch/find.h"
#include "profile/profile.h"
#include "support/support.h"
#include "tools/cancel.h"
#include "webui/api.h"

namespace morvantile::webui::testing {
namespace {

namespace fs = std::filesystem;
using morvantile::testing::ScopedEnv;
using morvantile::testing::TempDir;

// Puts the given directory first, so a program there shadows any installed one of the same name.
// Falls back to "/usr/bin:/bin" when PATH is unset.
std::string pathWith(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

class VideoApi : public ::testing::Test {
 protected:
  // Members are built in declaration order: tmp_ first, then the three environment overrides, and
  // s_ last. The server therefore starts with the test's store, temporary directory and PATH, and
  // is destroyed before they are restored.
  VideoApi()
      : home_("MORVANTILE_HOME", (tmp_ / "store").string()),
        tmpdir_("TMPDIR", makeDir(tmp_ / "tmp")),
        path_("PATH", pathWith(makeDir(tmp_ / "bin"))) {}

  static std::string makeDir(const fs::path& p) {
    fs::create_directories(p);
    return p.string();
  }
  // TMPDIR points at this directory, so files the server leaves behind from its work show up here.
  std::vector<std::string> leftoverFiles() { return leftovers((tmp_ / "tmp").string()); }
  std::string error(const Reply& reply) {
    // Parses without exceptions. A body that is not a JSON object with "error" is returned in
    // angle brackets, so an unexpected reply shows up in the failure message.
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>()
                                                          : "<" + reply.body + ">";
  }
  // A stand-in yt-dlp on PATH running `body` in the download directory.
  void standInYtDlp(const std::string& body) {
    // Writes a script named yt-dlp into the directory placed first on PATH.
    morvantile::testing::writeScript(tmp_ / "bin" / "yt-dlp", body);
  }

  struct Keys {
    std::string priv, pub;
  };
  Keys keygen() {
    // Keygen needs no input. The reply's "private" and "public" strings feed the encode and decode
    // forms.
    auto j = nlohmann::json::parse(s_.postBody("/api/keygen", "text/plain", "").body);
    return {j["private"], j["public"]};
  }

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv tmpdir_;
  ScopedEnv path_;
  RunningServer s_;
};

TEST_F(VideoApi, ToolsReportWhatIsInstalled) {
  // With the script on PATH, both tools report as found. The raw-text check at 446 also fixes the
  // key order.
  standInYtDlp("exit 0");
  Reply r = s_.get("/api/tools");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  auto tools = video::Find();
  ASSERT_TRUE(tools);
  EXPECT_EQ(j["ffmpeg"], true);
  EXPECT_EQ(j["ffmpegPath"], tools->ffmpeg);
  EXPECT_FALSE(j.contains("reason"));
  EXPECT_EQ(j["ytdlp"], true);
  EXPECT_EQ(j["ytdlpPath"], (tmp_ / "bin" / "yt-dlp").string());
  EXPECT_FALSE(j.contains("ytdlpReason"));
  EXPECT_TRUE(r.body.starts_with("{\"ffmpeg\":true,\"ffmpegPath\":")) << r.body;
}

TEST_F(VideoApi, EncodeThenDecodeGivesTheSameBytes) {
  Keys bob = keygen();
  std::string contents = "meeting notes\n";
  for (int i = 0; i < 20; ++i) contents += "item " + std::to_string(i) + ": nothing to report\n";

  // The input is 21 lines of text, sealed to bob's public key with the social profile.
  Reply video = s_.post("/api/encode", Multipart()
                                           .field("to", bob.pub)
                                           .field("profile", "social")
                                           .file("file", "notes.txt", contents));
  ASSERT_EQ(video.status, 200) << video.body.substr(0, 300);
  EXPECT_EQ(video.header("Content-Type"), "video/mp4");
  EXPECT_EQ(video.header("Content-Disposition"), "attachment; filename=\"notes.txt.mp4\"");
  EXPECT_EQ(video.header("Content-Length"), std::to_string(video.body.size()));
  // Bytes 4 to 7 of an MP4 file hold the first box type, "ftyp".
  EXPECT_EQ(video.body.substr(4, 4), "ftyp");
  EXPECT_TRUE(leftoverFiles().empty());

  const fs::path saved = tmp_ / "notes.mp4";
  morvantile::testing::writeBytes(saved,
                                  std::vector<uint8_t>(video.body.begin(), video.body.end()));
  auto tools = video::Find();
  ASSERT_TRUE(tools);
  // Probes the reply independently to get the frame count that the decode header must report.
  auto info = video::Probe(tools::CancelToken(), tools->ffmpeg, tools->ffprobe, saved.string());
  ASSERT_TRUE(info);

  Reply back = s_.post("/api/decode", Multipart()
                                          .field("sign", bob.priv)
                                          .field("profile", "social")
                                          .file("file", "clip.MP4", video.body));
  ASSERT_EQ(back.status, 200) << back.body.substr(0, 300);
  EXPECT_EQ(back.body, contents);
  EXPECT_EQ(back.header("Content-Disposition"), "attachment; filename=\"notes.txt\"");
  EXPECT_EQ(back.header("X-Morvantile-Signer"), "");
  EXPECT_EQ(back.header("X-Morvantile-Frames"), std::to_string(info->Frames));
  EXPECT_EQ(back.header("X-Morvantile-Unreadable"), "0");
  EXPECT_EQ(back.header("X-Morvantile-Discarded"), "0");
  EXPECT_TRUE(leftoverFiles().empty());

  // Read with the wrong profile the frames cannot be found: the sizes differ, so the reply
  // says why that may be.
  Reply wrongProfile = s_.post("/api/decode", Multipart()
                                                  .field("sign", bob.priv)
                                                  .field("profile", "archive")
                                                  .file("file", "clip.mp4", video.body));
  EXPECT_EQ(wrongProfile.status, 400);
  // Only the end of the message is fixed. It names both sizes and the two possible causes.
  EXPECT_TRUE(
      error(wrongProfile)
          .ends_with(" (this video is 1080x1920 and the archive profile encodes at 1920x1080, so "
                     "either it has been rescaled by a platform or the profile is wrong)"))
      << error(wrongProfile);

  // Download by address: the stand-in yt-dlp hands over the same video.
  standInYtDlp("cp '" + saved.string() + "' download.mp4");
  Reply fetched = s_.post("/api/decode", Multipart()
                                             .field("sign", bob.priv)
                                             .field("profile", "social")
                                             .field("url", " https://8.8.8.8/watch?v=abc "));
  ASSERT_EQ(fetched.status, 200) << fetched.body.substr(0, 300);
  EXPECT_EQ(fetched.body, contents);
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(VideoApi, DecodeRefusals) {
  auto p = profile::Lookup("social");
  // A video of the profile's size that carries nothing.
  const fs::path black = tmp_ / "black.mp4";
  // Makes a 0.2 second black video at the profile's exact width and height, so decoding fails for
  // lack of content rather than size.
  auto made = morvantile::testing::runProgram(
      {"/usr/bin/env", "ffmpeg", "-v", "error", "-f", "lavfi", "-i",
       "color=black:s=" + std::to_string(p->Width) + "x" + std::to_string(p->Height) + ":d=0.2",
       "-pix_fmt", "yuv420p", black.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto blackBytes = morvantile::testing::readBytes(black);
  const std::string blackVideo(blackBytes.begin(), blackBytes.end());

  // The script fails and writes to stderr if run, so the address rows must be refused before any
  // download starts.
  standInYtDlp("echo should not run >&2; exit 1");
  struct Case {
    std::string what;
    Multipart form;
    int status;
    // A bare "*" leaves an empty prefix, so any message is accepted and only the status is
    // checked.
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  const std::vector<Case> cases = {
      {"file and address",
       Multipart()
           .field("profile", "social")
           .field("url", "https://8.8.8.8/v")
           .file("file", "a.mp4", "x"),
       400, "give a file or an address, not both"},
      {"neither", Multipart().field("profile", "social"), 400,
       "no file submitted: http: no such file"},
      {"unknown profile", Multipart().field("profile", "cinema").file("file", "a.mp4", "x"), 400,
       "*"},
      {"plain http address",
       Multipart().field("profile", "social").field("url", "http://8.8.8.8/v"), 400,
       "only https addresses are accepted, this one is \"http\""},
      {"loopback address",
       Multipart().field("profile", "social").field("url", "https://127.0.0.1/v"), 400,
       "\"127.0.0.1\" resolves to 127.0.0.1, which is not a public address"},
      {"private address", Multipart().field("profile", "social").field("url", "https://10.1.2.3/v"),
       400, "\"10.1.2.3\" resolves to 10.1.2.3, which is not a public address"},
      {"no video in the file",
       Multipart()
           .field("passphrase", "x")
           .field("profile", "social")
           .file("file", "a.mp4", "not a video"),
       400, "*"},
      {"a video of the right size carrying nothing",
       Multipart()
           .field("passphrase", "x")
           .field("profile", "social")
           .file("file", "black.webm", blackVideo),
       400, "*"},
  };
  for (const Case& c : cases) {
    Reply r = s_.post("/api/decode", c.form);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const std::string e = error(r);
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(e.starts_with(c.error.substr(0, c.error.size() - 1))) << c.what << ": " << e;
    } else {
      EXPECT_EQ(e, c.error) << c.what;
    }
    // No row may get the size hint. The black video has the right size, and the other rows fail
    // before size is compared.
    EXPECT_EQ(e.find("(this video is"), std::string::npos) << c.what << ": " << e;
  }
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST(UploadExtension, Table) {
  // Extensions are lowercased and taken after the last dot. No extension, or the long ones
  // "longext" and "verylong", fall back to ".mp4", while a trailing dot alone gives ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clip.MOV", ".mov"},     {"clip.webm", ".webm"},     {"movie.MKV", ".mkv"}, {"clip", ".mp4"},
      {"clip.longext", ".mp4"}, {"movie.verylong", ".mp4"}, {"a.b.Mp4", ".mp4"},   {"clip.", "."},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(uploadExtension(name), ext) << name;
}

// Polls every 10 ms and checks the condition before the deadline, so a condition already true
// returns at once. It returns false only when the deadline passes first.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool hasChild(const std::string& name) {
  // Matches by command name only, among the entries children() returns.
  for (const auto& [pid, comm] : children()) {
    if (comm == name) return true;
  }
  return false;
}

// A client that goes away while FFmpeg (encode) or yt-dlp (decode by address) works for it:
// the program is killed and every temporary file removed within a second.
TEST_F(VideoApi, ClientGoingAwayStopsTheWork) {
  Keys bob = keygen();
  // Fixed seed 7 makes the 60000 bytes the same on every run, keeping the encode input repeatable.
  std::mt19937 random(7);
  std::string contents(60000, '\0');
  for (char& ch : contents) ch = static_cast<char>(random());
  // The stand-in becomes the sleeping program itself, so killing it leaves nothing behind.
  standInYtDlp("exec sleep 120");

  struct Case {
    std::string what;
    Multipart form;
    std::string target;
    std::string program;
  };
  const std::vector<Case> cases = {
      {"encode",
       Multipart()
           .field("to", bob.pub)
           .field("profile", "social")
           .file("file", "big.bin", contents),
       "/api/encode", "ffmpeg"},
      {"decode by address",
       Multipart()
           .field("sign", bob.priv)
           .field("profile", "social")
           .field("url", "https://8.8.8.8/watch?v=abc"),
       "/api/decode", "sleep"},
  };
  for (const Case& c : cases) {
    // Each case starts with no child processes, so the check at 642 measures only this case's
    // cleanup.
    ASSERT_TRUE(children().empty()) << c.what;
    Connection conn(s_.port());
    Request r;
    r.method = "POST";
    r.target = c.target;
    r.host = s_.addr();
    r.headers = {{"X-Morvantile-Token", s_.token()}, {"Content-Type", c.form.contentType()}};
    r.body = c.form.body();
    ASSERT_TRUE(conn.send(serialize(r)));
    // Waits until the named program runs. Up to 120 seconds is allowed for the upload and the
    // startup.
    ASSERT_TRUE(waitFor([&] { return hasChild(c.program); }, std::chrono::seconds(120))) << c.what;
    // Temporary files must exist while the program works, so their removal after the close is
    // really observed.
    EXPECT_FALSE(leftoverFiles().empty()) << c.what;
    conn.close();
    // After the client closes, the program must be gone and the temporary directory empty within
    // one second.
    EXPECT_TRUE(waitFor([&] { return children().empty() && leftoverFiles().empty(); },
                        std::chrono::seconds(1)))
        << c.what << ": " << children().size() << " children, " << leftoverFiles().size()
        << " temporary files";
  }
}

}  // namespace
}  // namespace morvantile::webui::testing
