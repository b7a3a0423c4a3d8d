// The encode, decode and simulate commands, run as a user runs them, with the real FFmpeg; and
// the pieces they are made of.
#include "cli/video_commands.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/simulate.h"
#include "cli/workspace.h"
#include "profile/profile.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kOldTime = 1000000000;  // 2001-09-09
const std::vector<std::string> kPassphraseEnv = {"MRVT_TEST_PASSPHRASE=correct horse battery"};

// Incompressible bytes, so the sealed size follows the input size.
std::string randomText(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Runs FFmpeg quietly on files of the workspace.
void ffmpeg(const Workspace& ws, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
  auto r = runProgram(args, {}, {}, ws.work());
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string probeSize(const Workspace& ws, const std::string& name) {
  auto r = runProgram({"/usr/bin/env", "ffprobe", "-v", "error", "-select_streams", "v:0",
                       "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x", name},
                      {}, {}, ws.work());
  std::string size = r.out;
  while (!size.empty() && (size.back() == '\n' || size.back() == '\r')) size.pop_back();
  return size;
}

std::vector<std::string> encodeArgs(const std::string& in, const std::string& profile,
                                    std::vector<std::string> more) {
  return with(with({"encode", "-in", in, "-profile", profile}, kCheapKdf), more);
}

// The lines encode prints, whatever the sizes and times.
std::regex encodeReport(const std::string& in, const std::string& profile, int64_t frames,
                        const std::string& size) {
  return std::regex("Encoding " + in + " \\([0-9.]+ (B|KiB|MiB) sealed\\) with the " + profile +
                    " profile\\.\n"
                    "  " +
                    std::to_string(frames) + " frames, [0-9]+ s of video at " + size +
                    ", 30 fps\n"
                    "Wrote " +
                    in + "\\.mp4: " + std::to_string(frames) +
                    " frames, [0-9.]+ (B|KiB|MiB), in ([0-9]+m)?[0-9]+s\\.\n");
}

// ---- round trips through every profile ----

struct RoundTrip {
  const char* profile;
  bool toIdentity;  // sealed to the stored identity instead of a passphrase
  int64_t frames;
  const char* size;
  std::vector<std::string> extra;  // encode flags
};

class RoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(RoundTripTest, DecodeRecoversTheBytes) {
  const RoundTrip& c = GetParam();
  Workspace ws;
  const std::string data = randomText(1800, 7);
  ws.write("sample.bin", data);
  utimbuf times{kOldTime, kOldTime};
  ::utime((ws / "sample.bin").c_str(), &times);

  std::vector<std::string> seal;
  std::vector<std::string> open;
  if (c.toIdentity) {
    auto k = ws.run({"keygen", "-no-passphrase"});
    ASSERT_EQ(k.status, 0) << k.err;
    seal = {"-to", (ws.home() / "identity.mrvtpub").string()};
  } else {
    seal = {"-passphrase-env", "MRVT_TEST_PASSPHRASE"};
    open = seal;
  }

  auto e = ws.run(with(encodeArgs("sample.bin", c.profile, seal), c.extra), {}, kPassphraseEnv);
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(std::regex_match(e.out, encodeReport("sample.bin", c.profile, c.frames, c.size)))
      << e.out;
  EXPECT_EQ(e.err, "");  // no progress line when standard error is not a terminal
  EXPECT_EQ(probeSize(ws, "sample.bin.mp4"), c.size);

  auto d = ws.run(
      with({"decode", "-in", "sample.bin.mp4", "-profile", c.profile, "-out", "back.bin"}, open),
      {}, kPassphraseEnv);
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "Read sample.bin.mp4: " + std::string(c.size) + ", " + std::to_string(c.frames) +
                       " frames, 0 unreadable.\n"
                       "Recovered back.bin (1.8 KiB).\n"
                       "  Not signed: nothing here proves who produced this container.\n");
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(ws.read("back.bin"), data);
  EXPECT_EQ(permissions(ws / "back.bin"), 0600u);
  EXPECT_EQ(modTime(ws / "back.bin"), kOldTime);
}

void PrintTo(const RoundTrip& c, std::ostream* os) {
  *os << c.profile << (c.toIdentity ? " to identity" : " with passphrase");
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, RoundTripTest,
    ::testing::Values(RoundTrip{"social", false, 32, "1080x1920", {}},
                      RoundTrip{"social-hd", true, 32, "1080x1920", {}},
                      RoundTrip{"archive", false, 70, "1920x1080", {"-preset", "veryfast"}}),
    [](const auto& param_info) {
      std::string name = param_info.param.profile;
      std::erase(name, '-');
      return name + (param_info.param.toIdentity ? "ToIdentity" : "WithPassphrase");
    });

// ---- one social video, damaged as a platform would ----

class SocialVideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ws_ = std::make_unique<Workspace>();
    data_ = randomText(2500, 11);
    ws_->write("clip.bin", data_);
    auto e = ws_->run(encodeArgs("clip.bin", "social", {"-passphrase-env", "MRVT_TEST_PASSPHRASE"}),
                      {}, kPassphraseEnv);
    ASSERT_EQ(e.status, 0) << e.err;
  }
  static void TearDownTestSuite() { ws_.reset(); }

  ProcessResult decode(const std::string& video, const std::string& out) {
    return ws_->run({"decode", "-in", video, "-profile", "social", "-out", out, "-passphrase-env",
                     "MRVT_TEST_PASSPHRASE"},
                    {}, kPassphraseEnv);
  }

  static std::unique_ptr<Workspace> ws_;
  static std::string data_;
};
std::unique_ptr<Workspace> SocialVideoTest::ws_;
std::string SocialVideoTest::data_;

TEST_F(SocialVideoTest, SurvivesReencodingAtCrf30) {
  ffmpeg(*ws_, {"-i", "clip.bin.mp4", "-c:v", "libx264", "-crf", "30", "-pix_fmt", "yuv420p",
                "crf30.mp4"});
  auto d = decode("crf30.mp4", "crf30.bin");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(has(d.out, "Read crf30.mp4: 1080x1920, 32 frames, 0 unreadable.\n")) << d.out;
  EXPECT_FALSE(has(d.out, "rescaled"));
  EXPECT_EQ(ws_->read("crf30.bin"), data_);
}

TEST_F(SocialVideoTest, SurvivesDownscalingWithANote) {
  ffmpeg(*ws_, {"-i", "clip.bin.mp4", "-vf", "scale=540:960", "-c:v", "libx264", "-crf", "23",
                "-pix_fmt", "yuv420p", "small.mp4"});
  auto d = decode("small.mp4", "small.bin");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(has(
      d.out,
      "Read small.mp4: 540x960, 32 frames, 0 unreadable.\n"
      "  (encoded at 1080x1920, so this has been rescaled; check -profile if the decode fails)\n"))
      << d.out;
  EXPECT_EQ(ws_->read("small.bin"), data_);
}

TEST_F(SocialVideoTest, WrongProfileTriesAndFails) {
  auto d = ws_->run({"decode", "-in", "clip.bin.mp4", "-profile", "archive", "-out", "never.bin",
                     "-passphrase-env", "MRVT_TEST_PASSPHRASE"},
                    {}, kPassphraseEnv);
  EXPECT_EQ(d.status, 1);
  EXPECT_TRUE(has(
      d.out,
      "  (encoded at 1920x1080, so this has been rescaled; check -profile if the decode fails)\n"))
      << d.out;
  EXPECT_TRUE(has(d.err, "morvantile decode: ")) << d.err;
  EXPECT_FALSE(ws_->exists("never.bin"));
}

TEST_F(SocialVideoTest, RefusesAnExistingVideoAfterSealing) {
  auto f = ws_->run(encodeArgs("clip.bin", "social", {"-passphrase-env", "MRVT_TEST_PASSPHRASE"}),
                    {}, kPassphraseEnv);
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "morvantile encode: clip.bin.mp4 already exists; pass -force to overwrite it\n");
  // Sealing comes first: a passphrase that cannot be had is the failure reported.
  auto g = ws_->run(encodeArgs("clip.bin", "social", {"-passphrase-env", "MRVT_NO_SUCH_VARIABLE"}));
  EXPECT_EQ(g.status, 1);
  EXPECT_FALSE(has(g.err, "already exists")) << g.err;
}

TEST_F(SocialVideoTest, ProgressLineOnATerminal) {
  auto term = ws_->terminal({"decode", "-in", "clip.bin.mp4", "-profile", "social", "-out",
                             "tty.bin", "-passphrase-env", "MRVT_TEST_PASSPHRASE"},
                            kPassphraseEnv);
  ASSERT_TRUE(term->started());
  EXPECT_EQ(term->wait(), 0) << term->output();
  const std::string& out = term->output();
  EXPECT_TRUE(has(out, "\rDecoding: 0 of 32 frames\x1b[K")) << out;
  // The line is erased before the report.
  EXPECT_TRUE(has(out, "\r\x1b[KRead clip.bin.mp4: 1080x1920, 32 frames, 0 unreadable.")) << out;
  EXPECT_EQ(ws_->read("tty.bin"), data_);
}

// ---- argument faults, before any video work ----

TEST(VideoCommandsTest, EncodeNeedsAnInput) {
  Workspace ws;
  auto r = ws.run({"encode"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Usage: morvantile encode -in FILE [-out FILE] [-profile NAME] [-to IDENTITY | "
      "passphrase flags]\n\n"))
      << r.err;
  EXPECT_TRUE(has(r.err,
                  "  -profile string\n    \tchannel profile: archive, social, social-hd (default "
                  "\"archive\")\n"));
  EXPECT_TRUE(has(r.err, "  -crf int\n    \tx264 quality, lower is better (default 18)\n"));
  EXPECT_TRUE(r.err.ends_with("morvantile encode: -in is required\n")) << r.err;
}

TEST(VideoCommandsTest, DecodeInputChoices) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"decode"}, "-in or -url is required"},
      {{"decode", "-in", "a.mp4", "-url", "https://example.com/v"}, "give -in or -url, not both"},
  };
  Workspace ws;
  for (const Case& c : cases) {
    auto r = ws.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Usage: morvantile decode (-in VIDEO | -url ADDRESS)")) << r.err;
    EXPECT_TRUE(has(r.err, "channel profile used to encode: archive, social, social-hd"));
    EXPECT_TRUE(r.err.ends_with("morvantile decode: " + c.message + "\n")) << r.err;
  }
}

TEST(VideoCommandsTest, UnknownProfileFailsFirst) {
  Workspace ws;
  ws.write("a.bin", "x");
  auto r = ws.run({"encode", "-in", "a.bin", "-profile", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("morvantile encode: ")) << r.err;
  EXPECT_FALSE(ws.exists("a.bin.mp4"));
}

// A stand-in FFmpeg that records its arguments and swallows the frames: zero CRF and an empty
// preset reach FFmpeg as the defaults, and a missing output file reports 0 B.
TEST(VideoCommandsTest, ZeroCrfAndEmptyPresetBecomeTheDefaults) {
  Workspace ws;
  fs::path bin = ws / "bin";
  fs::create_directories(bin);
  ws.write("bin/ffmpeg", "#!/bin/sh\necho \"$@\" > \"$0.args\"\ncat > /dev/null\n");
  fs::permissions(bin / "ffmpeg", fs::perms(0755));
  auto probe = runProgram({"/bin/sh", "-c", "command -v ffprobe"});
  ASSERT_EQ(probe.status, 0);
  fs::create_symlink(probe.out.substr(0, probe.out.find('\n')), bin / "ffprobe");
  ws.write("a.bin", randomText(100, 5));
  auto r =
      ws.run(encodeArgs("a.bin", "social",
                        {"-crf", "0", "-preset", "", "-passphrase-env", "MRVT_TEST_PASSPHRASE"}),
             {}, {"PATH=" + bin.string() + ":/usr/bin:/bin", kPassphraseEnv[0]});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "Wrote a.bin.mp4: 32 frames, 0 B, in ")) << r.out;
  // FFmpeg writes beside the output under a temporary name, renamed to a.bin.mp4 when whole.
  EXPECT_TRUE(std::regex_match(
      ws.read("bin/ffmpeg.args"),
      std::regex("-hide_banner -loglevel error -y -f rawvideo -pix_fmt gray -s 1080x1920 -r 30 "
                 "-i - -c:v libx264 -preset medium -crf 18 -pix_fmt yuv420p -movflags \\+faststart "
                 "\\.a\\.bin\\.morvantile-[A-Za-z0-9]{6}\\.mp4\n")))
      << ws.read("bin/ffmpeg.args");
  EXPECT_TRUE(ws.exists("a.bin.mp4"));
}

TEST(VideoCommandsTest, FailedDownloadLeavesNoDirectory) {
  Workspace ws;
  fs::path bin = ws / "bin";
  fs::path tmp = ws / "tmp";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  // Leaves a partial file behind, then fails.
  ws.write(
      "bin/yt-dlp",
      "#!/bin/sh\necho partial > download.mp4.part\necho 'ERROR: no video here' >&2\nexit 1\n");
  fs::permissions(bin / "yt-dlp", fs::perms(0755));
  auto r = ws.run(
      {"decode", "-url", "https://8.8.8.8/watch?v=1", "-passphrase-env", "MRVT_TEST_PASSPHRASE"},
      {}, {"PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin", "TMPDIR=" + tmp.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Downloading with " + (bin / "yt-dlp").string() + "...\n");
  EXPECT_TRUE(r.err.starts_with("morvantile decode: ")) << r.err;
  EXPECT_TRUE(has(r.err, "ERROR: no video here")) << r.err;
  EXPECT_TRUE(fs::is_empty(tmp));
}

// ---- simulate ----

TEST(SimulateTest, TwoQualitiesOfTheSocialProfile) {
  Workspace ws;
  fs::create_directories(ws / "tmp");
  auto r = ws.run({"simulate", "-profile", "social", "-crf", "20,30"}, {},
                  {"TMPDIR=" + (ws / "tmp").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::regex expected(
      "\nsocial: [0-9.]+ (B|KiB) payload, 32 frames at 1080x1920, 30 px cells, 2 levels\n"
      "  1920p CRF 20  cell 30\\.0 px +[0-9.]+ (KiB|MiB) +ok       0 of 32 frames unreadable\n"
      "  1920p CRF 30  cell 30\\.0 px +[0-9.]+ (KiB|MiB) +ok       0 of 32 frames unreadable\n"
      "\nThese are local re-encodes, not a platform\\. A platform also rescales,\n"
      "changes the frame rate and crops; treat this as a lower bound on the damage\\.\n");
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
  EXPECT_TRUE(fs::is_empty(ws / "tmp"));  // the scratch directory is gone
}

TEST(SimulateTest, HeightsKeepAndFailedVariants) {
  Workspace ws;
  ws.write("payload.bin", randomText(500, 3));
  auto r = ws.run({"simulate", "-in", "payload.bin", "-profile", "social", "-heights", "48, 960",
                   "-crf", "30,,", "-keep", "kept/videos"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 48 pixels high leaves cells under one pixel: nothing is readable, and the run goes on.
  EXPECT_TRUE(
      has(r.out, "\nsocial: 500 B payload, 32 frames at 1080x1920, 30 px cells, 2 levels\n"))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n  48p CRF 30  cell  0\\.8 px +[0-9.]+ (B|KiB|MiB) +FAILED  "
                        " 32 of 32 frames unreadable\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n  960p CRF 30  cell 15\\.0 px +[0-9.]+ (KiB|MiB) +ok       "
                        "0 of 32 frames unreadable\n")))
      << r.out;
  EXPECT_TRUE(has(r.out, "\nVideos left in kept/videos\n\nThese are local re-encodes"));
  EXPECT_EQ(permissions(ws / "kept"), 0700u);
  EXPECT_EQ(probeSize(ws, "kept/videos/social-master.mp4"), "1080x1920");
  EXPECT_EQ(probeSize(ws, "kept/videos/social-h960-crf30.mp4"), "540x960");
  EXPECT_EQ(probeSize(ws, "kept/videos/social-h48-crf30.mp4"), "26x48");
}

TEST(SimulateTest, CandidateProfile) {
  Workspace ws;
  auto r = ws.run({"simulate", "-profile", "social", "-cell", "20", "-crf", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("^\nsocial-candidate: [0-9.]+ (B|KiB) payload, [0-9]+ frames at "
                        "1080x1920, 20 px cells, 2 levels\n  1920p CRF 24  cell 20\\.0 px ")))
      << r.out;
}

TEST(SimulateTest, FlagFaults) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-cell", "20"}, "geometry overrides need a single -profile to start from"},
      {{"-profile", "social", "-crf", "twenty"}, "-crf: \"twenty\" is not a number"},
      {{"-profile", "social", "-crf", ""}, "-crf: no values given"},
      {{"-profile", "social", "-crf", " , ,"}, "-crf: no values given"},
      {{"-profile", "social", "-heights", "9x,abc"}, "-heights: \"abc\" is not a number"},
      // A huge height is refused before any video is made, instead of exhausting the memory.
      {{"-profile", "social", "-heights", "960,100000"},
       "-heights: 100000 makes 56250x100000 pictures of the social profile, more than 4096 "
       "pixels a side"},
      {{"-heights", "2160,2306"},
       "-heights: 2306 makes 4098x2306 pictures of the archive profile, more than 4096 pixels "
       "a side"},
  };
  Workspace ws;
  for (const Case& c : cases) {
    auto r = ws.run(with({"simulate"}, c.args));
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morvantile simulate: " + c.message + "\n");
  }
  // A candidate is validated like any profile.
  auto v = ws.run({"simulate", "-profile", "social", "-levels", "8"});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err,
            "morvantile simulate: profile \"social-candidate\": 8 amplitude levels, expected 2, 4 "
            "or 16\n");
  EXPECT_EQ(v.out, "");
}

// ---- the pieces ----

TEST(ParseIntsTest, Lists) {
  struct Case {
    const char* text;
    std::vector<int> values;
  } cases[] = {
      {"20,26,30", {20, 26, 30}},
      {"20, 30", {20, 30}},
      {"20,,30", {20, 30}},
      {" 2 0 ,3", {20, 3}},
      {"20x", {20}},
      {"-5,+7", {-5, 7}},
      {",42,", {42}},
  };
  for (const Case& c : cases) {
    auto v = cli::parseInts(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().text();
    EXPECT_EQ(*v, c.values) << c.text;
  }
  struct Fault {
    const char* text;
    const char* message;
  } faults[] = {
      {"twenty", "\"twenty\" is not a number"},
      {"20,x1", "\"x1\" is not a number"},
      {"-", "\"-\" is not a number"},
      {"99999999999", "\"99999999999\" is not a number"},
      {"", "no values given"},
      {" ,  ,", "no values given"},
  };
  for (const Fault& f : faults) {
    auto v = cli::parseInts(f.text);
    ASSERT_FALSE(v) << f.text;
    EXPECT_EQ(v.error().text(), f.message);
  }
  EXPECT_EQ(cli::splitComma(" a b ,, c,"), (std::vector<std::string>{"ab", "c"}));
}

TEST(RoundedDurationTest, Forms) {
  EXPECT_EQ(cli::roundedDuration(0), "0s");
  EXPECT_EQ(cli::roundedDuration(0.4), "0s");
  EXPECT_EQ(cli::roundedDuration(44.5), "45s");
  EXPECT_EQ(cli::roundedDuration(90), "1m30s");
  EXPECT_EQ(cli::roundedDuration(3605), "1h0m5s");
}

TEST(VariantSizeTest, EvenSidesWithinTheLimit) {
  auto social = profile::Lookup("social");  // 1080 x 1920
  ASSERT_TRUE(social);
  struct Case {
    int height;
    int width, gives;  // the expected size; width 0: refused
  } cases[] = {
      {0, 1080, 1920}, {-5, 1080, 1920},   {1920, 1080, 1920}, {960, 540, 960}, {1919, 1078, 1918},
      {48, 26, 48},    {4097, 2304, 4096}, {4098, 0, 0},       {100000, 0, 0},  {2147483647, 0, 0},
  };
  for (const Case& c : cases) {
    auto size = cli::variantSizeOf(*social, c.height);
    if (c.width == 0) {
      ASSERT_FALSE(size) << c.height;
      EXPECT_TRUE(
          has(size.error().text(), "pictures of the social profile, more than 4096 pixels a side"))
          << size.error().text();
      continue;
    }
    ASSERT_TRUE(size) << c.height << ": " << size.error().text();
    EXPECT_EQ(size->width, c.width) << c.height;
    EXPECT_EQ(size->height, c.gives) << c.height;
  }
}

TEST(VariantSizeTest, RecompressRefusesAHugeHeightBeforeReading) {
  auto social = profile::Lookup("social");
  ASSERT_TRUE(social);
  Workspace ws;
  const std::string output = (ws / "variant.mp4").string();
  // The master does not exist: the height is refused before anything is read or written.
  Status st = cli::recompress(video::ToolPaths{"ffmpeg", "ffprobe"}, (ws / "none.mp4").string(),
                              output, 30, *social, 100000);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "simulate: height: 100000 makes 56250x100000 pictures of the social profile, more "
            "than 4096 pixels a side");
  EXPECT_FALSE(fs::exists(output));
}

TEST(SimulationPayloadTest, OneBlockPattern) {
  auto p = profile::Lookup("social");
  ASSERT_TRUE(p);
  auto codec = codec::New(*p);
  ASSERT_TRUE(codec);
  auto payload = cli::simulationPayload("", **codec);
  ASSERT_TRUE(payload);
  ASSERT_EQ(static_cast<int64_t>(payload->size()), (*codec)->Layout().BlockPayload());
  EXPECT_EQ((*codec)->FrameCount(static_cast<int64_t>(payload->size())), 32);
  for (size_t i :
       {size_t{0}, size_t{1}, size_t{250}, size_t{251}, size_t{1000}, payload->size() - 1}) {
    EXPECT_EQ((*payload)[i], static_cast<uint8_t>(31 * i + i / 251)) << i;
  }
}

// The progress line asks whether the environment's own standard error is a terminal, on
// whatever descriptor its writer uses.
TEST(StderrIsTerminalTest, FollowsTheWritersDescriptor) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(::pipe(pipeFds), 0);
  struct Case {
    const char* what;
    std::shared_ptr<cli::Writer> writer;
    int fd;
    bool terminal;
  } cases[] = {
      {"a terminal that is not descriptor 2", std::make_shared<cli::FdWriter>(slave), slave, true},
      {"a pipe", std::make_shared<cli::FdWriter>(pipeFds[1]), pipeFds[1], false},
      {"a text being built", std::make_shared<cli::StringWriter>(), -1, false},
      {"no writer", nullptr, -1, false},
  };
  for (const Case& c : cases) {
    cli::Env env;
    env.Stderr = c.writer;
    if (c.writer) {
      EXPECT_EQ(c.writer->fd(), c.fd) << c.what;
    }
    EXPECT_EQ(cli::stderrIsTerminal(env), c.terminal) << c.what;
    EXPECT_EQ(cli::progressLine(env).enabled(), c.terminal) << c.what;
  }
  for (int fd : {master, slave, pipeFds[0], pipeFds[1]}) ::close(fd);
}

}  // namespace
}  // namespace morvantile::testing
