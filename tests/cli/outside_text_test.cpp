// What comes from outside reaches the terminal escaped, and what the user keeps secret does not
// reach the programs the command starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/workspace.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A recovered file's name that would reorder or steer the terminal is printed escaped; the file
// on disk keeps the name it was sealed under.
TEST(OutsideTextTest, RecoveredNamesArePrintedEscaped) {
  Workspace ws;
  const std::string name = "report\u202Etxt.exe";
  ws.write(name, "payload");
  ws.write("pw", "correct horse battery\n");
  auto sealed =
      ws.run(with({"seal", "-in", name, "-out", "x.mrvt", "-passphrase-file", "pw"}, kCheapKdf));
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  fs::remove(ws / name);
  auto opened = ws.run({"open", "-in", "x.mrvt", "-passphrase-file", "pw"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_TRUE(has(opened.out, "Recovered report\\u202etxt.exe (7 B) from x.mrvt.")) << opened.out;
  EXPECT_FALSE(has(opened.out, "\u202E")) << opened.out;
  EXPECT_EQ(ws.read(name), "payload");
}

// Stand-ins for FFmpeg and yt-dlp record their environment: the variable the passphrase came
// from is not in it, the rest of the environment is.
TEST(OutsideTextTest, ChildrenDoNotGetTheSecretVariables) {
  Workspace ws;
  const fs::path bin = ws.work().parent_path() / "bin";
  fs::create_directories(bin);
  const std::string recorder = "#!/bin/sh\nenv > \"$0.env\"\ncat > /dev/null\nexit 1\n";
  for (const char* tool : {"ffmpeg", "yt-dlp"}) {
    std::ofstream(bin / tool) << recorder;
    fs::permissions(bin / tool, fs::perms(0755));
  }
  auto probe = runProgram({"/bin/sh", "-c", "command -v ffprobe"});
  ASSERT_EQ(probe.status, 0);
  fs::create_symlink(probe.out.substr(0, probe.out.find('\n')), bin / "ffprobe");
  ws.write("a.bin", "some bytes");
  const std::vector<std::string> env = {"PATH=" + bin.string() + ":/usr/bin:/bin",
                                        "MRVT_SECRET=correct horse battery", "MRVT_KEEP=visible"};

  auto encode = ws.run(
      with({"encode", "-in", "a.bin", "-profile", "social", "-passphrase-env", "MRVT_SECRET"},
           kCheapKdf),
      {}, env);
  EXPECT_EQ(encode.status, 1);
  auto decode = ws.run(
      {"decode", "-url", "https://8.8.8.8/watch?v=1", "-passphrase-env", "MRVT_SECRET"}, {}, env);
  EXPECT_EQ(decode.status, 1);
  for (const char* tool : {"ffmpeg", "yt-dlp"}) {
    const std::string seen = readText(bin / (std::string(tool) + ".env"));
    EXPECT_FALSE(has(seen, "MRVT_SECRET")) << tool;
    EXPECT_TRUE(has(seen, "MRVT_KEEP=visible")) << tool << ":\n" << seen;
  }
}

}  // namespace
}  // namespace morvantile::testing
