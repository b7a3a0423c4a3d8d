/*
 * Tests Write, which starts an FFmpeg-like program, feeds it raw gray frames from a FrameSource on
 * standard input, and turns its failures into error text. The fixture finds the installed tools
 * with Find and builds a recorder script that writes each argument on its own line and copies its
 * standard input to a file, so the argument list and the fed bytes can be compared exactly. Other
 * tests use small shell scripts that fail, quit early or dump their environment. The real ffmpeg
 * checks empty input, source errors, cancellation and a broken pipe.
 */
#include "video/writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "video/ffmpeg.h"
#include "video/find.h"

namespace morvantile::video {
namespace {

namespace fs = std::filesystem;

// Error kind returned by the source in SourceErrorOnTheThirdFrameStopsFeeding; Is() later finds it
// inside the wrapped error.
constexpr ErrorKind ErrTestSource{"test: source failed"};

using testing::writeScript;

// Splits text at newlines and drops them; a trailing newline adds no empty last element, because
// getline stops at end of input, so "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A source of `count` frames of `w` x `h`, each filled with its index times 10.
FrameSource frames(int count, int w, int h, int* calls = nullptr) {
  // The counter sits behind a shared_ptr because the lambda captures by value and is not mutable:
  // a captured int could not be incremented, and every copy of the source still advances the same
  // frame index.
  auto n = std::make_shared<int>(0);
  return [=]() -> Result<std::optional<GrayImage>> {
    // Counts every call, including the last one that reports the end.
    if (calls != nullptr) ++*calls;
    // An empty optional ends the source; with count 0 the very first call ends it.
    if (*n >= count) return std::optional<GrayImage>();
    GrayImage image(w, h);
    // The index is post-incremented here, so frame 0 is all 0s and frame 1 all 10s; the uint8_t
    // cast wraps after frame 25, so frame 26 is filled with 260 mod 256 = 4.
    std::fill(image.pix.begin(), image.pix.end(), static_cast<uint8_t>(10 * (*n)++));
    return std::optional<GrayImage>(std::move(image));
  };
}

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp skips the test body, so no test runs without the tools.
    auto found = Find();
    ASSERT_TRUE(found.has_value()) << found.error().text();
    tools = *found;
    // The script writes its arguments to tmp/args, one per line, then copies all of its standard
    // input into tmp/stdin, so both can be read back after Write returns.
    recorder = writeScript(tmp / "fake-ffmpeg",
                           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                               (tmp / "args").string() + "\ncat > " + (tmp / "stdin").string());
  }
  testing::TempDir tmp;
  ToolPaths tools;
  std::string recorder;
};

TEST_F(WriterTest, DefaultsAndArgumentList) {
  WriteOptions opts{.Output = "out.mp4", .Width = 4, .Height = 2};
  WriteOptions filled = opts.withDefaults();
  EXPECT_EQ(filled.FPS, 30);
  EXPECT_EQ(filled.CRF, 18);
  EXPECT_EQ(filled.Preset, "medium");
  // Negative FPS and CRF are kept by withDefaults, not replaced like unset values.
  WriteOptions negative{
      .Output = "x", .Width = 1, .Height = 1, .FPS = -5, .CRF = -1, .Preset = "fast"};
  EXPECT_EQ(negative.withDefaults().FPS, -5);
  EXPECT_EQ(negative.withDefaults().CRF, -1);

  // Rows are taken at the stride, `Width` bytes each, with nothing between frames.
  GrayImage wide(4, 2);
  // Stride 6 with width 4 leaves two padding bytes (the 99s) after the first row; the second row
  // holds only its 4 bytes, so the buffer is 10 bytes, not 12.
  wide.stride = 6;
  wide.pix = {1, 2, 3, 4, 99, 99, 5, 6, 7, 8};
  int calls = 0;
  FrameSource source = [&]() -> Result<std::optional<GrayImage>> {
    // Hands out a copy of the same image twice, then ends; calls is captured by reference so it
    // lasts across calls.
    if (calls++ < 2) return std::optional<GrayImage>(wide);
    return std::optional<GrayImage>();
  };
  opts.Output = (tmp / "out.mp4").string();
  // The recorder is passed as the program, so nothing is encoded; only the arguments and stdin are
  // captured.
  ASSERT_TRUE(Write(tools::CancelToken(), recorder, source, opts).has_value());
  // The size argument is Width x Height from the options; 30, medium and 18 come from
  // withDefaults, and the output path comes last.
  EXPECT_EQ(
      lines(testing::readText(tmp / "args")),
      (std::vector<std::string>{
          "-hide_banner", "-loglevel", "error",      "-y",       "-f",   "rawvideo", "-pix_fmt",
          "gray",         "-s",        "4x2",        "-r",       "30",   "-i",       "-",
          "-c:v",         "libx264",   "-preset",    "medium",   "-crf", "18",       "-pix_fmt",
          "yuv420p",      "-movflags", "+faststart", opts.Output}));
  // Two frames of rows 1..4 and 5..8 with the padding dropped: 2 frames × 2 rows × 4 bytes = 16
  // bytes.
  EXPECT_EQ(testing::readBytes(tmp / "stdin"),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(WriterTest, PathsThatReadAsOptionsOrProtocolsAreMadeRelative) {
  // A leading dash or a scheme-like prefix gets ./ in front; a colon after a directory part, an
  // absolute path and a plain name are left as they are.
  EXPECT_EQ(pathArgument("-x.mp4"), "./-x.mp4");
  EXPECT_EQ(pathArgument("http://host/x.mp4"), "./http://host/x.mp4");
  EXPECT_EQ(pathArgument("dir/a:b.mp4"), "dir/a:b.mp4");
  EXPECT_EQ(pathArgument("/tmp/-a:b.mp4"), "/tmp/-a:b.mp4");
  EXPECT_EQ(pathArgument("plain.mp4"), "plain.mp4");
}

TEST_F(WriterTest, NonPositiveSizeFailsBeforeStarting) {
  WriteOptions opts{.Output = (tmp / "o.mp4").string(), .Width = 0, .Height = 10};
  // The size is checked before the program is started, so a program path that does not exist still
  // yields the size error.
  auto status = Write(tools::CancelToken(), "/nonexistent/ffmpeg", frames(1, 1, 1), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "video: frame size 0x10");
}

TEST_F(WriterTest, MissingFfmpegFailsToStart) {
  WriteOptions opts{.Output = (tmp / "o.mp4").string(), .Width = 2, .Height = 2};
  // The start error wraps the text of the failed exec.
  auto status = Write(tools::CancelToken(), "/nonexistent/ffmpeg", frames(1, 2, 2), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "video: starting ffmpeg: fork/exec /nonexistent/ffmpeg: no such file or directory");
}

TEST_F(WriterTest, WrongFrameSizeStopsBeforeAnyByteAndLeavesTheFile) {
  WriteOptions opts{.Output = (tmp / "wrong.mp4").string(), .Width = 1280, .Height = 720};
  // The recorder reads stdin, but the 640x360 frame is refused before any of its bytes are
  // written, so the recorded input stays empty.
  auto status = Write(tools::CancelToken(), recorder, frames(3, 640, 360), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "video: feeding ffmpeg: video: frame is 640x360, expected 1280x720");
  EXPECT_EQ(fs::file_size(tmp / "stdin"), 0u);

  // The real FFmpeg sees an empty input; whatever it leaves stays in place.
  status = Write(tools::CancelToken(), tools.ffmpeg, frames(3, 640, 360), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "video: feeding ffmpeg: video: frame is 640x360, expected 1280x720");
  // The output file still exists after the failure, so Write does not remove it.
  EXPECT_TRUE(fs::exists(opts.Output));
}

TEST_F(WriterTest, EmptySourceGivesFfmpegsOwnResult) {
  WriteOptions opts{.Output = (tmp / "empty.mp4").string(), .Width = 64, .Height = 48};
  // The installed FFmpeg accepts an empty input and writes a file without frames.
  EXPECT_TRUE(Write(tools::CancelToken(), tools.ffmpeg, frames(0, 64, 48), opts).has_value());
  EXPECT_TRUE(fs::exists(opts.Output));

  // The script drains its input, writes a message padded with spaces and blank lines to stderr and
  // exits 1; the expected text shows that stderr is trimmed and appended after the exit status.
  std::string failing = writeScript(
      tmp / "failing", "cat >/dev/null; printf '  \\n no input given \\n\\n' >&2; exit 1");
  auto status = Write(tools::CancelToken(), failing, frames(0, 64, 48), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "video: ffmpeg failed: exit status 1: no input given");
}

TEST_F(WriterTest, SourceErrorOnTheThirdFrameStopsFeeding) {
  int calls = 0;
  auto inner = frames(10, 64, 48);
  FrameSource source = [&]() -> Result<std::optional<GrayImage>> {
    // The third call fails after two frames were fed; the source's error kind survives the
    // "feeding ffmpeg" wrapper, as Is() checks.
    if (++calls == 3) return fail(ErrTestSource, "frame 3");
    return inner();
  };
  WriteOptions opts{
      .Output = (tmp / "third.mp4").string(), .Width = 64, .Height = 48, .Preset = "ultrafast"};
  auto status = Write(tools::CancelToken(), tools.ffmpeg, source, opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "video: feeding ffmpeg: test: source failed: frame 3");
  EXPECT_TRUE(Is(status.error(), ErrTestSource));
  // Exactly three calls: no frame is requested after the error.
  EXPECT_EQ(calls, 3);
}

TEST_F(WriterTest, CancellationKillsFfmpegAndFails) {
  tools::CancelToken token;
  int calls = 0;
  auto inner = frames(1000, 320, 240);
  FrameSource source = [&]() -> Result<std::optional<GrayImage>> {
    // The fifth call cancels and still returns its frame; Write then sees the token and stops, so
    // no sixth frame is requested.
    if (++calls == 5) token.cancel();
    return inner();
  };
  WriteOptions opts{
      .Output = (tmp / "cancel.mp4").string(), .Width = 320, .Height = 240, .Preset = "ultrafast"};
  auto status = Write(token, tools.ffmpeg, source, opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(Is(status.error(), tools::ErrCanceled));
  EXPECT_EQ(status.error().text(), "video: feeding ffmpeg: context canceled");
  EXPECT_EQ(calls, 5);
}

// The stand-in FFmpeg records its environment: a variable named in the drop list never reaches
// it, the others do.
TEST_F(WriterTest, FfmpegGetsNoDroppedVariable) {
  testing::ScopedEnv secret("MORVANTILE_TEST_PASSPHRASE", "hunter2-passphrase");
  testing::ScopedEnv other("MORVANTILE_TEST_OTHER", "kept");
  const std::string envFile = (tmp / "env").string();
  const std::string fake =
      writeScript(tmp / "env-ffmpeg", "env > " + envFile + "\ncat > /dev/null");
  // Names in drop are removed from the environment handed to the program; the other variable must
  // still reach it.
  const std::vector<std::string> drop = {"MORVANTILE_TEST_PASSPHRASE"};
  WriteOptions opts{.Output = (tmp / "x.mp4").string(), .Width = 16, .Height = 8};
  ASSERT_TRUE(Write(tools::CancelToken(), fake, frames(2, 16, 8), opts, drop));
  const std::string env = testing::readText(envFile);
  // Searches for the value rather than the name, so the value would also be caught under another
  // name.
  EXPECT_EQ(env.find("hunter2"), std::string::npos);
  EXPECT_NE(env.find("MORVANTILE_TEST_OTHER=kept\n"), std::string::npos);

  // Without a drop list the environment is passed on whole.
  ASSERT_TRUE(Write(tools::CancelToken(), fake, frames(1, 16, 8), opts));
  EXPECT_NE(testing::readText(envFile).find("MORVANTILE_TEST_PASSPHRASE=hunter2-passphrase"),
            std::string::npos);
}

// FFmpeg's standard error is outside text: escape sequences and direction overrides in it are
// shown escaped, accents as they are.
TEST_F(WriterTest, FfmpegErrorsAreShownEscaped) {
  WriteOptions opts{.Output = (tmp / "esc.mp4").string(), .Width = 8, .Height = 8};
  std::string failing =
      writeScript(tmp / "esc-ffmpeg",
                  "cat >/dev/null; printf '\\033[2J\\033]0;title\\007caf\\303\\251 "
                  "\\342\\200\\256txt.exe\\nnext\\n' >&2; exit 1");
  auto status = Write(tools::CancelToken(), failing, frames(1, 8, 8), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "video: ffmpeg failed: exit status 1: \\x1b[2J\\x1b]0;title\\x07caf\xc3\xa9 "
            "\\u202etxt.exe\\nnext");
}

// FFmpeg cannot create the output and stops reading: the broken pipe is followed by FFmpeg's
// own reason, escaped.
TEST_F(WriterTest, BrokenPipeShowsWhyFfmpegStopped) {
  // The output directory does not exist, so ffmpeg cannot open the output and stops reading; 2000
  // frames of 320x240 are far more than the pipe holds, so a write fails.
  WriteOptions opts{
      .Output = "/no/such/dir/x.mp4", .Width = 320, .Height = 240, .Preset = "ultrafast"};
  auto status = Write(tools::CancelToken(), tools.ffmpeg, frames(2000, 320, 240), opts);
  ASSERT_FALSE(status.has_value());
  const std::string& text = status.error().text();
  // After the broken-pipe text comes a colon and ffmpeg's stderr.
  EXPECT_TRUE(text.starts_with("video: feeding ffmpeg: write: broken pipe: ")) << text;
  EXPECT_NE(text.find("/no/such/dir/x.mp4"), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;

  // A stand-in that reads a little, complains with controls in its words and leaves.
  std::string quitter =
      writeScript(tmp / "quitter",
                  "head -c 10 >/dev/null; printf 'first line\\nbad \\033[1moption\\n' >&2; exit 1");
  // The script reads only 10 bytes, then exits; its two stderr lines are joined with an escaped
  // \n, and its control byte is escaped.
  status = Write(tools::CancelToken(), quitter, frames(2000, 320, 240), opts);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "video: feeding ffmpeg: write: broken pipe: first line\\nbad \\x1b[1moption");

  // A stand-in that says nothing keeps the message as it was.
  std::string silent = writeScript(tmp / "silent", "head -c 10 >/dev/null; exit 1");
  status = Write(tools::CancelToken(), silent, frames(2000, 320, 240), opts);
  ASSERT_FALSE(status.has_value());
  // With nothing on stderr, nothing is appended, not even the colon.
  EXPECT_EQ(status.error().text(), "video: feeding ffmpeg: write: broken pipe");
}

}  // namespace
}  // namespace morvantile::video
