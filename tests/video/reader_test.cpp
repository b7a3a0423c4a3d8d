#include "video/reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "video/find.h"
#include "video/writer.h"

namespace morvantile::video {
namespace {

namespace fs = std::filesystem;

constexpr ErrorKind ErrTestSink{"test: sink failed"};

std::string writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path.string();
}

// Frame `i`: a checkerboard of 8-pixel cells whose phase and levels change with `i`.
GrayImage pattern(int w, int h, int i) {
  GrayImage image(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool dark = ((x / 8 + y / 8 + i) % 2) == 0;
      image.at(x, y) = static_cast<uint8_t>(dark ? 20 + 10 * (i % 4) : 230 - 10 * (i % 4));
    }
  }
  return image;
}

double meanAbsDiff(const GrayImage& a, const GrayImage& b) {
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) sum += std::abs(int(a.at(x, y)) - int(b.at(x, y)));
  }
  return sum / (a.width * a.height);
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = Find();
    ASSERT_TRUE(found.has_value()) << found.error().text();
    tools = *found;
  }

  // Writes `count` pattern frames through the real writer.
  std::string makeVideo(const std::string& name, int count, int w, int h) {
    std::string path = (tmp / name).string();
    int next = 0;
    FrameSource source = [&]() -> Result<std::optional<GrayImage>> {
      if (next >= count) return std::optional<GrayImage>();
      return std::optional<GrayImage>(pattern(w, h, next++));
    };
    auto status =
        Write(tools::CancelToken(), tools.ffmpeg, source,
              WriteOptions{.Output = path, .Width = w, .Height = h, .Preset = "ultrafast"});
    EXPECT_TRUE(status.has_value()) << status.error().text();
    return path;
  }

  void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tools.ffmpeg, "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing::runProgram(argv);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  testing::TempDir tmp;
  ToolPaths tools;
};

TEST_F(ReaderTest, RoundTripThroughARealMp4) {
  const int w = 96, h = 64, count = 6;
  std::string path = makeVideo("round.mp4", count, w, h);
  auto info = Probe(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path);
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Width, w);
  EXPECT_EQ(info->Height, h);
  EXPECT_EQ(info->Frames, count);

  std::vector<GrayImage> got;
  auto result =
      Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path, [&](GrayImage image) -> Status {
        got.push_back(std::move(image));
        return {};
      });
  ASSERT_TRUE(result.status.has_value()) << result.status.error().text();
  EXPECT_EQ(result.info.Frames, count);
  ASSERT_EQ(got.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(got[i].width, w);
    EXPECT_EQ(got[i].stride, w);
    EXPECT_LT(meanAbsDiff(got[i], pattern(w, h, i)), 4.0) << "frame " << i;
    // The neighbour pattern (opposite phase) must be far away: frames come back in order.
    EXPECT_GT(meanAbsDiff(got[i], pattern(w, h, i + 1)), 100.0) << "frame " << i;
  }
}

TEST_F(ReaderTest, SinkFailingOnTheThirdFrameDrainsFfmpeg) {
  // 40 frames of 320x240 are far more than a pipe holds: FFmpeg must be drained to finish.
  std::string path = makeVideo("many.mp4", 40, 320, 240);
  int calls = 0;
  auto result =
      Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path, [&](GrayImage) -> Status {
        if (++calls == 3) return fail(ErrTestSink, "third");
        return {};
      });
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().text(), "video: reading frames: test: sink failed: third");
  EXPECT_TRUE(Is(result.status.error(), ErrTestSink));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.info.Width, 320);
  EXPECT_EQ(result.info.Frames, 40);
}

// ReadEach lends every frame in one picture, with the pixels that Read hands over; a visitor's
// error stops it as a sink's stops Read.
TEST_F(ReaderTest, ReadEachLendsOnePictureWithTheSameFrames) {
  // 76 800-byte frames: read from the pipe straight into the picture, in several parts.
  const int w = 320, h = 240, count = 8;
  std::string path = makeVideo("each.mp4", count, w, h);
  std::vector<GrayImage> kept;
  auto read =
      Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path, [&](GrayImage image) -> Status {
        kept.push_back(std::move(image));
        return {};
      });
  ASSERT_TRUE(read.status.has_value()) << read.status.error().text();
  ASSERT_EQ(kept.size(), static_cast<size_t>(count));

  std::vector<std::vector<uint8_t>> lent;
  std::set<const uint8_t*> buffers;
  auto each = ReadEach(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path,
                       [&](const GrayImage& image) -> Status {
                         EXPECT_EQ(image.width, w);
                         EXPECT_EQ(image.height, h);
                         EXPECT_EQ(image.stride, w);
                         lent.push_back(image.pix);
                         buffers.insert(image.pix.data());
                         return {};
                       });
  ASSERT_TRUE(each.status.has_value()) << each.status.error().text();
  EXPECT_EQ(each.info.Frames, count);
  ASSERT_EQ(lent.size(), kept.size());
  for (size_t i = 0; i < lent.size(); ++i) EXPECT_EQ(lent[i], kept[i].pix) << "frame " << i;
  EXPECT_EQ(buffers.size(), 1u);

  int calls = 0;
  auto stopped = ReadEach(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path,
                          [&](const GrayImage&) -> Status {
                            if (++calls == 3) return fail(ErrTestSink, "third");
                            return {};
                          });
  ASSERT_FALSE(stopped.status.has_value());
  EXPECT_EQ(stopped.status.error().text(), "video: reading frames: test: sink failed: third");
  EXPECT_EQ(calls, 3);
}

// ReadEachAhead lends the same frames in stream order from at most three buffers, while the
// reading runs ahead; a visitor's error stops it at that frame, as for ReadEach.
TEST_F(ReaderTest, ReadEachAheadLendsTheSameFramesFromThreeBuffers) {
  const int w = 320, h = 240, count = 12;
  std::string path = makeVideo("ahead.mp4", count, w, h);
  std::vector<std::vector<uint8_t>> want;
  auto each = ReadEach(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path,
                       [&](const GrayImage& image) -> Status {
                         want.push_back(image.pix);
                         return {};
                       });
  ASSERT_TRUE(each.status.has_value()) << each.status.error().text();
  ASSERT_EQ(want.size(), static_cast<size_t>(count));

  std::vector<std::vector<uint8_t>> lent;
  std::set<const uint8_t*> buffers;
  const auto visitor = std::this_thread::get_id();
  auto ahead = ReadEachAhead(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path,
                             [&](const GrayImage& image) -> Status {
                               EXPECT_EQ(std::this_thread::get_id(), visitor);
                               EXPECT_EQ(image.width, w);
                               lent.push_back(image.pix);
                               buffers.insert(image.pix.data());
                               // A slow visit: the reading thread fills the queue meanwhile.
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return {};
                             });
  ASSERT_TRUE(ahead.status.has_value()) << ahead.status.error().text();
  EXPECT_EQ(ahead.info.Frames, count);
  EXPECT_EQ(lent, want);
  EXPECT_LE(buffers.size(), 3u);

  for (int stopAt : {1, 3, count}) {
    int calls = 0;
    auto stopped = ReadEachAhead(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path,
                                 [&](const GrayImage&) -> Status {
                                   if (++calls == stopAt) return fail(ErrTestSink, "stop");
                                   return {};
                                 });
    ASSERT_FALSE(stopped.status.has_value());
    EXPECT_EQ(stopped.status.error().text(), "video: reading frames: test: sink failed: stop");
    EXPECT_EQ(calls, stopAt);
  }
}

TEST_F(ReaderTest, AudioOnlyFileHasNoVideoStream) {
  std::string path = (tmp / "audio.m4a").string();
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5", path});
  int calls = 0;
  auto result =
      Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path, [&](GrayImage) -> Status {
        ++calls;
        return {};
      });
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().text(),
            "video: no frames in input: " + path + " has no video stream");
  EXPECT_TRUE(Is(result.status.error(), ErrNoFrames));
  EXPECT_EQ(result.info.Width, 0);
  EXPECT_EQ(calls, 0);
}

TEST_F(ReaderTest, MatroskaWithoutFrameCountReadsAllFrames) {
  std::string mp4 = makeVideo("src.mp4", 5, 64, 48);
  std::string mkv = (tmp / "copy.mkv").string();
  ffmpeg({"-i", mp4, "-c", "copy", mkv});
  int calls = 0;
  auto result =
      Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, mkv, [&](GrayImage) -> Status {
        ++calls;
        return {};
      });
  ASSERT_TRUE(result.status.has_value()) << result.status.error().text();
  EXPECT_EQ(result.info.Frames, 0);
  EXPECT_EQ(result.info.Width, 64);
  EXPECT_EQ(calls, 5);
}

TEST_F(ReaderTest, PartialAndEmptyOutputsOfFfmpeg) {
  std::string path = makeVideo("small.mp4", 2, 64, 48);
  const int frame = 64 * 48;
  struct Case {
    std::string script;
    int frames;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"head -c " + std::to_string(frame * 3 / 2) + " /dev/zero", 1, ""},
      {"head -c " + std::to_string(frame / 2) + " /dev/zero", 0, ""},
      {"exit 0", 0, "video: reading frames: video: no frames in input"},
      {"head -c " + std::to_string(frame) + " /dev/zero; echo ' decoder broke ' >&2; exit 1", 1,
       "video: ffmpeg failed: exit status 1: decoder broke"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string fake = writeScript(tmp / ("fake" + std::to_string(i)), cases[i].script);
    int calls = 0;
    auto result =
        Read(tools::CancelToken(), fake, tools.ffprobe, path, [&](GrayImage image) -> Status {
          EXPECT_EQ(image.pix.size(), static_cast<size_t>(frame));
          ++calls;
          return {};
        });
    EXPECT_EQ(calls, cases[i].frames) << cases[i].script;
    if (cases[i].error.empty()) {
      EXPECT_TRUE(result.status.has_value()) << result.status.error().text();
    } else {
      ASSERT_FALSE(result.status.has_value()) << cases[i].script;
      EXPECT_EQ(result.status.error().text(), cases[i].error);
      EXPECT_EQ(Is(result.status.error(), ErrNoFrames), cases[i].frames == 0);
    }
    EXPECT_EQ(result.info.Width, 64);

    // The reading ahead ends the same way.
    int aheadCalls = 0;
    auto ahead = ReadEachAhead(tools::CancelToken(), fake, tools.ffprobe, path,
                               [&](const GrayImage& image) -> Status {
                                 EXPECT_EQ(image.pix.size(), static_cast<size_t>(frame));
                                 ++aheadCalls;
                                 return {};
                               });
    EXPECT_EQ(aheadCalls, cases[i].frames) << cases[i].script;
    EXPECT_EQ(ahead.status.has_value(), result.status.has_value()) << cases[i].script;
    if (!result.status.has_value() && !ahead.status.has_value()) {
      EXPECT_EQ(ahead.status.error().text(), result.status.error().text());
    }
  }
}

TEST_F(ReaderTest, CancellationKillsFfmpegAndFails) {
  std::string path = makeVideo("cancel.mp4", 30, 320, 240);
  tools::CancelToken token;
  int calls = 0;
  auto result = Read(token, tools.ffmpeg, tools.ffprobe, path, [&](GrayImage) -> Status {
    if (++calls == 2) token.cancel();
    return {};
  });
  ASSERT_FALSE(result.status.has_value());
  EXPECT_EQ(result.status.error().text(), "video: reading frames: context canceled");
  EXPECT_TRUE(Is(result.status.error(), tools::ErrCanceled));
  EXPECT_EQ(calls, 2);

  // Reading ahead, the pictures already queued may still be visited before the reading stops.
  tools::CancelToken aheadToken;
  calls = 0;
  auto ahead =
      ReadEachAhead(aheadToken, tools.ffmpeg, tools.ffprobe, path, [&](const GrayImage&) -> Status {
        if (++calls == 2) aheadToken.cancel();
        return {};
      });
  ASSERT_FALSE(ahead.status.has_value());
  EXPECT_EQ(ahead.status.error().text(), "video: reading frames: context canceled");
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 5);
}

TEST_F(ReaderTest, ProbeFailuresAndArguments) {
  std::string args = (tmp / "args").string();
  std::string recorder =
      writeScript(tmp / "fake-ffprobe",
                  "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + args +
                      "\necho '{\"streams\":[{\"width\":8,\"height\":6,\"nb_frames\":\"N/A\"}]}'");
  auto info = Probe(tools::CancelToken(), tools.ffmpeg, recorder, "video.mp4");
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Frames, 0);
  EXPECT_EQ(testing::readText(args),
            "-v\nerror\n-select_streams\nv:0\n-show_entries\nstream=width,height,nb_frames,pix_fmt,"
            "color_range\n-of\njson\n"
            "-protocol_whitelist\nfile,pipe\n-format_whitelist\nmov,matroska,mpegts,flv,avi\nvideo."
            "mp4\n");
  EXPECT_EQ(
      readArguments("-in.mp4"),
      (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                "file,pipe", "-format_whitelist", "mov,matroska,mpegts,flv,avi",
                                "-i", "./-in.mp4", "-f", "rawvideo", "-pix_fmt", "gray", "-"}));
  EXPECT_EQ(readArguments("in.mp4", GreyReading{.LumaPlane = true, .StretchRange = true}),
            (std::vector<std::string>{
                "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,pipe",
                "-format_whitelist", "mov,matroska,mpegts,flv,avi", "-i", "in.mp4", "-vf",
                "extractplanes=y", "-f", "rawvideo", "-pix_fmt", "gray", "-"}));

  std::string failing =
      writeScript(tmp / "failing", "echo ' \n video.mp4: Invalid data found \n' >&2; exit 1");
  info = Probe(tools::CancelToken(), tools.ffmpeg, failing, "video.mp4");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(), "video: ffprobe failed: video.mp4: Invalid data found");

  info = Probe(tools::CancelToken(), tools.ffmpeg, "/nonexistent/ffprobe", "video.mp4");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(),
            "video: running ffprobe: fork/exec /nonexistent/ffprobe: no such file or directory");

  std::string garbage = writeScript(tmp / "garbage", "echo 'not json'");
  info = Probe(tools::CancelToken(), tools.ffmpeg, garbage, "video.mp4");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text().rfind("video: parsing ffprobe output: ", 0), 0u)
      << info.error().text();
  EXPECT_FALSE(Is(info.error(), ErrNoFrames));
}

// Stand-ins for ffprobe and FFmpeg record their environments: neither gets a dropped variable.
TEST_F(ReaderTest, ToolsGetNoDroppedVariable) {
  testing::ScopedEnv secret("MORVANTILE_TEST_PASSPHRASE", "hunter2-passphrase");
  testing::ScopedEnv other("MORVANTILE_TEST_OTHER", "kept");
  const std::string probeEnv = (tmp / "probe-env").string();
  const std::string readEnv = (tmp / "read-env").string();
  const std::string probe =
      writeScript(tmp / "env-ffprobe",
                  "env > " + probeEnv + "\necho '{\"streams\":[{\"width\":4,\"height\":2}]}'");
  const std::string read =
      writeScript(tmp / "env-ffmpeg", "env > " + readEnv + "\nprintf 01234567");
  const std::vector<std::string> drop = {"MORVANTILE_TEST_PASSPHRASE"};
  int frames = 0;
  auto result = Read(
      tools::CancelToken(), read, probe, (tmp / "in.mp4").string(),
      [&](GrayImage) -> Status {
        ++frames;
        return {};
      },
      drop);
  ASSERT_TRUE(result.status) << result.status.error().text();
  EXPECT_EQ(frames, 1);
  for (const std::string& file : {probeEnv, readEnv}) {
    const std::string env = testing::readText(file);
    EXPECT_EQ(env.find("hunter2"), std::string::npos) << file;
    EXPECT_NE(env.find("MORVANTILE_TEST_OTHER=kept\n"), std::string::npos) << file;
  }
}

TEST_F(ReaderTest, ToolErrorsAreShownEscaped) {
  std::string probe =
      writeScript(tmp / "esc-ffprobe", "printf 'bad\\033[31m\\302\\233x\\n' >&2; exit 1");
  auto info = Probe(tools::CancelToken(), tools.ffmpeg, probe, "video.mp4");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(), "video: ffprobe failed: bad\\x1b[31m\\u009bx");
}

// A playlist saved under a video's name refers to another local file; the reader refuses to
// follow it, whichever name the playlist has, and a real video beside it still reads.
TEST_F(ReaderTest, PlaylistsAndOtherReferringFormatsAreRefused) {
  std::string real = makeVideo("real.mp4", 3, 64, 48);
  ffmpeg({"-i", real, "-c", "copy", (tmp / "secret.ts").string()});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-pix_fmt", "yuv420p",
          (tmp / "frame%02d.png").string()});
  std::ofstream(tmp / "playlist.mp4")
      << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nsecret.ts\n#EXT-X-ENDLIST\n";
  std::ofstream(tmp / "list.mkv") << "ffconcat version 1.0\nfile 'real.mp4'\n";
  std::ofstream(tmp / "playlist.m3u8")
      << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nsecret.ts\n#EXT-X-ENDLIST\n";
  const struct {
    std::string name;
    std::string format;  // the demuxer FFmpeg would have taken
  } cases[] = {
      {"playlist.mp4", "hls"},
      {"playlist.m3u8", "hls"},
      {"list.mkv", "concat"},
      {"frame%02d.png", "image2"},
  };
  for (const auto& c : cases) {
    const std::string path = (tmp / c.name).string();
    int calls = 0;
    auto result =
        Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path, [&](GrayImage) -> Status {
          ++calls;
          return {};
        });
    ASSERT_FALSE(result.status.has_value()) << c.name;
    EXPECT_EQ(calls, 0) << c.name;
    EXPECT_TRUE(result.status.error().text().starts_with("video: ffprobe failed: "))
        << result.status.error().text();
    EXPECT_NE(result.status.error().text().find("not on whitelist"), std::string::npos)
        << result.status.error().text();

    // FFmpeg itself, given the same arguments the reader gives it, refuses too.
    std::vector<std::string> argv = {tools.ffmpeg};
    for (const std::string& a : readArguments(path)) argv.push_back(a);
    auto direct = testing::runProgram(argv);
    EXPECT_NE(direct.status, 0) << c.name;
    EXPECT_TRUE(direct.out.empty()) << c.name;
    EXPECT_NE(direct.err.find("[" + c.format), std::string::npos) << direct.err;
  }

  int calls = 0;
  auto result =
      Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, real, [&](GrayImage) -> Status {
        ++calls;
        return {};
      });
  ASSERT_TRUE(result.status.has_value()) << result.status.error().text();
  EXPECT_EQ(calls, 3);
  // The transport stream the playlist named is itself a video the tool reads.
  result = Read(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, (tmp / "secret.ts").string(),
                [&](GrayImage) -> Status { return {}; });
  EXPECT_TRUE(result.status.has_value()) << result.status.error().text();
}

// Whatever the stored pixels, the pictures read are the ones FFmpeg's own conversion to grey
// makes, byte for byte: the luma plane taken as stored (and stretched from studio range where
// it holds that) for planar 8-bit YUV, FFmpeg's conversion for everything else.
TEST_F(ReaderTest, PicturesAreFfmpegsGreyWhateverThePixels) {
  const struct {
    std::string name;
    std::vector<std::string> encode;  // after the input, before the output name
    GreyReading expected;
  } cases[] = {
      {"tv.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-color_range", "tv"}, {true, true}},
      {"untagged.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, {true, true}},
      {"pc.mp4",
       {"-vf", "scale=out_range=full", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-color_range",
        "pc"},
       {true, false}},
      {"jpeg.mkv", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"}, {true, false}},
      {"444.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}, {true, true}},
      {"rgb.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}, {false, false}},
      {"deep.mkv", {"-c:v", "ffv1", "-pix_fmt", "yuv420p10le"}, {false, false}},
      {"grey.mkv", {"-c:v", "ffv1", "-pix_fmt", "gray"}, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (tmp / c.name).string();
    // Every level from black to white, and beyond studio range at both ends.
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", "gradients=size=96x64:duration=0.4:rate=5:c0=black:c1=white:n=2"};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(path);
    ffmpeg(args);

    auto info = Probe(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path);
    ASSERT_TRUE(info.has_value()) << info.error().text();
    const GreyReading how = greyReading(*info);
    EXPECT_EQ(how.LumaPlane, c.expected.LumaPlane) << info->PixelFormat;
    EXPECT_EQ(how.StretchRange, c.expected.StretchRange) << info->ColorRange;

    auto reference = testing::runProgram(
        {tools.ffmpeg, "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::string read;
    int lowest = 255, highest = 0;
    auto result = ReadEachAhead(tools::CancelToken(), tools.ffmpeg, tools.ffprobe, path,
                                [&](const GrayImage& image) -> Status {
                                  read.append(image.pix.begin(), image.pix.end());
                                  for (uint8_t p : image.pix) {
                                    lowest = std::min<int>(lowest, p);
                                    highest = std::max<int>(highest, p);
                                  }
                                  return {};
                                });
    ASSERT_TRUE(result.status.has_value()) << result.status.error().text();
    EXPECT_EQ(read.size(), reference.out.size());
    EXPECT_TRUE(read == reference.out);
    EXPECT_LE(lowest, 2);
    EXPECT_GE(highest, 253);
  }
}

TEST(StretchStudioRangeTest, EveryLevelRoundsAsTheExactStretch) {
  std::vector<uint8_t> levels(512);
  for (size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<uint8_t>(i);
  StretchStudioRange(levels);
  for (size_t i = 0; i < levels.size(); ++i) {
    const double exact = (static_cast<double>(i % 256) - 16) * 255 / 219;
    const long want = std::clamp(std::lround(exact), 0L, 255L);
    ASSERT_EQ(levels[i], want) << "level " << i % 256;
  }
}

TEST(ProbeOutputTest, Table) {
  struct Case {
    std::string json;
    int width, height, frames;
    std::string error;                    // empty: success
    std::string format = "", range = "";  // reported pixel format and colour range
  };
  const std::vector<Case> cases = {
      {R"({"streams":[{"width":1280,"height":720,"nb_frames":"42"}]})", 1280, 720, 42, ""},
      {R"({"streams":[{"width":8,"height":6,"nb_frames":"N/A"}]})", 8, 6, 0, ""},
      {R"({"streams":[{"width":8,"height":6}],"programs":[]})", 8, 6, 0, ""},
      {R"({"streams":[{"width":8,"height":6,"nb_frames":"  17 frames"}]})", 8, 6, 17, ""},
      {R"({"streams":[{"width":8,"height":6,"nb_frames":""}]})", 8, 6, 0, ""},
      {R"({"streams":[{"width":8,"height":6,"nb_frames":"99999999999999"}]})", 8, 6, 0, ""},
      {R"({"streams":[{"width":8,"height":6},{"width":2,"height":2}]})", 8, 6, 0, ""},
      {R"({"streams":[{"width":8,"height":6,"pix_fmt":"yuv420p","color_range":"tv"}]})", 8, 6, 0,
       "", "yuv420p", "tv"},
      {R"({"streams":[{"width":8,"height":6,"pix_fmt":7,"color_range":null}]})", 8, 6, 0, ""},
      {R"({"streams":[]})", 0, 0, 0, "video: no frames in input: v.mp4 has no video stream"},
      {R"({"programs":[]})", 0, 0, 0, "video: no frames in input: v.mp4 has no video stream"},
      {R"({"streams":[{"height":6}]})", 0, 0, 0,
       "video: no frames in input: v.mp4 reports a 0x6 video stream"},
      {R"({"streams":[{"width":8,"height":-2}]})", 0, 0, 0,
       "video: no frames in input: v.mp4 reports a 8x-2 video stream"},
  };
  for (const auto& c : cases) {
    auto info = parseProbeOutput(c.json, "v.mp4");
    if (c.error.empty()) {
      ASSERT_TRUE(info.has_value()) << c.json << ": " << info.error().text();
      EXPECT_EQ(info->Width, c.width);
      EXPECT_EQ(info->Height, c.height);
      EXPECT_EQ(info->Frames, c.frames) << c.json;
      EXPECT_EQ(info->PixelFormat, c.format) << c.json;
      EXPECT_EQ(info->ColorRange, c.range) << c.json;
    } else {
      ASSERT_FALSE(info.has_value()) << c.json;
      EXPECT_EQ(info.error().text(), c.error);
      EXPECT_TRUE(Is(info.error(), ErrNoFrames));
    }
  }
  for (const char* bad : {"", "{", R"({"streams":{}})", R"({"streams":[{"width":"8","height":6}]})",
                          R"({"streams":[{"width":8,"height":6,"nb_frames":12}]})"}) {
    auto info = parseProbeOutput(bad, "v.mp4");
    ASSERT_FALSE(info.has_value()) << bad;
    EXPECT_FALSE(Is(info.error(), ErrNoFrames)) << bad;
  }
}

}  // namespace
}  // namespace morvantile::video
