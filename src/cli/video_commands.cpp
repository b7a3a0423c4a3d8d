// The encode and decode commands: a file sealed and carried as video, and back.
#include "cli/video_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include "app/files.h"
#include "app/video.h"
#include "cli/kdf_flags.h"
#include "cli/passphrase.h"
#include "cli/profiles.h"
#include "cli/sealing.h"
#include "common/files.h"
#include "common/io.h"
#include "common/oserror.h"
#include "common/text.h"
#include "common/units.h"
#include "fetch/fetch.h"
#include "profile/profile.h"
#include "tools/cancel.h"
#include "video/reader.h"
#include "video/writer.h"

namespace morvantile::cli {
namespace {

// The wordings handed to registerAs for the two passphrase flag groups; encode and decode share
// them, so both commands describe the same flags in the same words.
constexpr std::string_view kPassphraseWording = "the passphrase";
constexpr std::string_view kIdentityPassphraseWording =
    "the passphrase protecting the identity file";
// The throttle for update: a call within 100 ms of the last drawing is dropped, which gives the
// limit of ten redraws a second. start and draw are not throttled.
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

// Videos carry nothing but the sealed container: they are as readable as the umask lets them.
constexpr mode_t kVideoMode = 0666;

}  // namespace

// ---- progress line ----

bool stderrIsTerminal(const Env& env) {
  // Only a writer to a file descriptor can be a terminal; others (tests, texts being built)
  // never are.
  if (env.Stderr == nullptr) return false;
  // A negative descriptor counts as no terminal, and isatty is not called for it.
  const int fd = env.Stderr->fd();
  return fd >= 0 && ::isatty(fd) == 1;
}

// Whether to draw is settled once, here. A disabled line never draws, so drawn_ stays false and
// clear never touches err_, which may be null when the environment has no standard error.
progressLine::progressLine(const Env& env) : err_(env.Stderr), enabled_(stderrIsTerminal(env)) {}

// Each stage measures its rate from its own start. When enabled, the first drawing shows 0 done at
// once, which also sets lastDraw_ for the throttle.
void progressLine::start(std::string label, int64_t total) {
  label_ = std::move(label);
  total_ = total;
  started_ = std::chrono::steady_clock::now();
  lastDraw_ = {};
  if (enabled_) draw(0);
}

// Because throttled calls are dropped, the last count of a stage may never be drawn; callers clear
// the line afterwards in any case.
void progressLine::update(int64_t done) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < kRedrawEvery) return;
  draw(done);
}

// lastDraw_ is set before formatting, so the 100 ms throttle in update counts from this drawing.
void progressLine::draw(int64_t done) {
  auto now = std::chrono::steady_clock::now();
  lastDraw_ = now;
  double elapsed = std::chrono::duration<double>(now - started_).count();
  // For example, 300 frames after 10 s gives 30.0 fps. With a total of 1200, the 900 frames left
  // take 900 / 30 = 30 s, and that figure goes to humanDuration.
  double fps = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  std::string text = total_ > 0 ? fmt::format("{}: {} of {} frames", label_, done, total_)
                                : fmt::format("{}: {} frames", label_, done);
  // The rate and time left appear only once a frame is done and time has passed. This also means
  // the division by fps is never by zero.
  if (done > 0 && elapsed > 0) {
    text += fmt::format(", {:.1f} fps", fps);
    // Time left appears only when the total is known and not yet reached. A total of 0, for
    // unknown, never shows it.
    if (total_ > done)
      text += fmt::format(", {} left", humanDuration(static_cast<double>(total_ - done) / fps));
  }
  // The carriage return goes back to the start of the line, and the erase to its end removes any
  // tail a longer earlier text left behind.
  err_->write("\r" + text + "\x1b[K");
  drawn_ = true;
}

// The destructor calls this, so a drawn line is erased on every way out of a command.
void progressLine::clear() {
  if (!drawn_) return;
  err_->write("\r\x1b[K");
  drawn_ = false;
}

// ---- encoding ----

std::string roundedDuration(double seconds) {
  // Negative times clamp to zero, and the rest rounds to the nearest second. For example, 3605.4
  // becomes 3605, which splits into h=1, m=0, s=5 and gives "1h0m5s".
  auto total = static_cast<int64_t>(std::llround(std::max(0.0, seconds)));
  int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// FFmpeg writes to the output file's temporary path, and reads the container back from the scratch
// descriptor. Only a successful encode is committed under the real name.
Status encodeToVideo(const Env& env, const codec::Codec& codec, const video::ToolPaths& tools,
                     app::SealedScratch& sealed, app::OutputFile& file, int64_t crf,
                     const std::string& preset, std::span<const std::string> dropEnv) {
  const std::string& output = file.path();
  video::WriteOptions options =
      app::WriteOptionsFor(codec.Profile(), file.temporaryPath(), crf, preset);
  // The frame count the sealed length needs, used only as the progress total.
  int64_t total = codec.FrameCount(sealed.sealedLength);
  auto start = std::chrono::steady_clock::now();
  progressLine progress(env);
  progress.start("Encoding", total);
  FileSource source(sealed.fd.get(), "the sealed container");
  app::Encoded outcome = app::EncodeVideo(
      env.Cancel, codec, source, static_cast<uint64_t>(sealed.sealedLength), tools.ffmpeg, options,
      [&](int64_t done) { progress.update(done); }, dropEnv);
  // The line is cleared before any return or print, so no message lands after a half-drawn
  // progress line.
  progress.clear();
  // A failed encode returns before Commit, so no partial video ever appears under the output name.
  if (!outcome.status) return outcome.status;
  if (auto st = file.Commit(); !st) return st;

  // Elapsed time runs from before the progress start to after the commit, so the rename is
  // included.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct stat st {};
  // If stat fails, the size prints as 0; a finished encode is not failed for it.
  int64_t size = ::stat(output.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  print(*env.Stdout, "Wrote {}: {} frames, {}, in {}.\n", output, outcome.frames, humanBytes(size),
        roundedDuration(elapsed));
  return {};
}

Status runEncode(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "encode", kSynopsisEncode);
  std::string in, out, profileName, preset;
  SealChoices choices;
  int64_t crf = 0;
  uint64_t kdfTime = 0, kdfMemory = 0, kdfLanes = 0;
  bool force = false;
  passphraseSource passphrase;
  // Only encode sets confirm on its passphrase source; decode leaves it at its default.
  passphrase.confirm = true;
  passphraseSource identityPassphrase;
  fs.stringVar(in, "in", "", "file to encode (required)");
  fs.stringVar(out, "out", "", "video to write (default: the input name with .mp4 appended)");
  fs.stringVar(profileName, "profile", "archive", "channel profile: " + profileList());
  registerSealChoices(fs, choices);
  fs.intVar(crf, "crf", 18, "x264 quality, lower is better");
  fs.stringVar(preset, "preset", "medium", "x264 speed and size tradeoff");
  fs.boolVar(force, "force", false, "overwrite the output file if it already exists");
  registerKdfFlags(fs, kdfTime, kdfMemory, kdfLanes, " (passphrase mode)");
  registerAs(passphrase, fs, "passphrase", kPassphraseWording);
  registerAs(identityPassphrase, fs, "identity-passphrase", kIdentityPassphraseWording);
  if (auto st = fs.parse(args); !st) return st;

  // The usage text goes out before the error.
  if (in.empty()) {
    fs.usage();
    return fail(Error::plain("-in is required"));
  }
  // The profile, codec and tool paths come together from PrepareVideo. The pointers below point
  // into setup, which lives until the function returns.
  auto setup = app::PrepareVideo(profileName);
  if (!setup) return fail(setup.error());
  const profile::Profile* p = &setup->profile;
  const auto& codec = setup->codec;
  const video::ToolPaths* tools = &setup->tools;
  auto kdf = kdfFromFlags(kdfTime, kdfMemory, kdfLanes);
  if (!kdf) return fail(kdf.error());

  // These fields are fixed here, whatever registerSealChoices parsed into them.
  choices.kdf = *kdf;
  choices.chunkSize = 0;
  choices.toSelf = false;
  choices.identitySource = &identityPassphrase;
  // For example, -in notes.txt without -out writes notes.txt.mp4.
  if (out.empty()) out = in + ".mp4";

  // The container goes to an unnamed file beside the video, and is read back one block of
  // frames at a time while FFmpeg encodes.
  auto sealed = app::SealToScratch(sealRequestFrom(env, in, passphrase, choices), dirPart(out));
  // Sealing runs before the output file is created, so the existing-output check comes after the
  // input has been sealed.
  if (!sealed) return fail(sealed.error());

  // FFmpeg writes under a temporary name; the video appears under its own name once whole. An
  // existing file is refused before anything is printed.
  auto file = app::OutputFile::Create(out, force, kVideoMode);
  if (!file) return fail(file.error());

  const int64_t sealedSize = sealed->sealedLength;
  // The estimate and the two summary lines come out before encoding starts.
  profile::CostEstimate e = p->Estimate(sealed->inputLength, sealedSize);
  print(*env.Stdout, "Encoding {} ({} sealed) with the {} profile.\n", in, humanBytes(sealedSize),
        p->Name);
  print(*env.Stdout, "  {} frames, {} of video at {}x{}, {} fps\n", e.Frames,
        humanDuration(e.Seconds), p->Width, p->Height, p->FPS);
  // The names secretVariables returns for both passphrase sources are passed on as dropEnv.
  return encodeToVideo(env, *codec, *tools, *sealed, *file, crf, preset,
                       secretVariables({&passphrase, &identityPassphrase}));
}

// ---- decoding ----

Status runDecode(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "decode", kSynopsisDecode);
  std::string in, url, out, profileName;
  OpenChoices choices;
  bool force = false;
  passphraseSource passphrase;
  passphraseSource identityPassphrase;
  fs.stringVar(in, "in", "", "video to decode (required unless -url is given)");
  fs.stringVar(url, "url", "", "download the video from this address first, through yt-dlp");
  fs.stringVar(out, "out", "", "file to write (default: the name stored inside the container)");
  fs.stringVar(profileName, "profile", "archive",
               "channel profile used to encode: " + profileList());
  registerOpenChoices(fs, choices);
  fs.boolVar(force, "force", false, "overwrite the output file if it already exists");
  registerAs(passphrase, fs, "passphrase", kPassphraseWording);
  registerAs(identityPassphrase, fs, "identity-passphrase", kIdentityPassphraseWording);
  if (auto st = fs.parse(args); !st) return st;

  // Exactly one of -in and -url must be given.
  if (in.empty() && url.empty()) {
    fs.usage();
    return fail(Error::plain("-in or -url is required"));
  }
  if (!in.empty() && !url.empty()) {
    fs.usage();
    return fail(Error::plain("give -in or -url, not both"));
  }
  auto setup = app::PrepareVideo(profileName);
  if (!setup) return fail(setup.error());
  const profile::Profile* p = &setup->profile;
  const auto& codec = setup->codec;
  const video::ToolPaths* tools = &setup->tools;

  // Computed once and handed to every external tool this command runs: the download, the probe and
  // the read.
  const std::vector<std::string> secrets = secretVariables({&passphrase, &identityPassphrase});
  // Removed with everything in it on every way out of this function.
  std::optional<app::Downloaded> downloaded;
  // After a download, `in` names the downloaded file, and everything after this treats it like a
  // local video. Only its base name is printed, with control characters escaped.
  if (!url.empty()) {
    auto ytdlp = fetch::Find();
    if (!ytdlp) return fail(ytdlp.error());
    print(*env.Stdout, "Downloading with {}...\n", *ytdlp);
    auto got = app::Download(env.Cancel, *ytdlp, url, secrets);
    if (!got) return fail(got.error());
    downloaded.emplace(std::move(*got));
    in = downloaded->path;
    print(*env.Stdout, "Downloaded {} ({} bytes).\n", escapeControls(baseName(in)),
          downloaded->size);
  }

  app::VideoDecoding decoding(codec);
  progressLine progress(env);
  // The probe runs only for a drawn progress line. If it fails, the total is 0, and the line shows
  // a plain frame count with no time left.
  if (progress.enabled()) {
    // Only for the progress line: the frame count, when the container states it.
    auto info = video::Probe(env.Cancel, tools->ffmpeg, tools->ffprobe, in, secrets);
    progress.start("Decoding", info ? info->Frames : 0);
  }
  Status read = decoding.Read(
      env.Cancel, *tools, in, [&](int64_t seen) { progress.update(seen); }, secrets);
  progress.clear();
  if (!read) return read;

  Writer& o = *env.Stdout;
  const video::Info& info = decoding.info();
  print(o, "Read {}: {}x{}, {} frames, {} unreadable.\n", in, info.Width, info.Height,
        decoding.seen(), decoding.unreadable());
  // A size mismatch only prints a note; decoding goes on.
  if (info.Width != p->Width || info.Height != p->Height) {
    print(o,
          "  (encoded at {}x{}, so this has been rescaled; check -profile if the decode fails)\n",
          p->Width, p->Height);
  }
  // The container goes to an unnamed file beside the output, and is opened from there chunk by
  // chunk like any other.
  auto scratch = ScratchFile(out.empty() ? std::string(".") : dirPart(out));
  if (!scratch) return fail(scratch.error());
  FileSink container(scratch->get(), "the decoded container");
  if (auto recovered = decoding.FinishTo(container); !recovered) return fail(recovered.error());
  if (int64_t discarded = decoding.discarded(); discarded > 0) {
    print(o, "  {} further frames were located but could not be repaired, and were skipped.\n",
          discarded);
  }
  // FinishTo leaves the descriptor's offset at the end of what it wrote. Without the rewind,
  // OpenFileTo would start reading at the end of the container.
  if (::lseek(scratch->get(), 0, SEEK_SET) != 0)
    return fail(systemError("rewind the decoded container", errno));

  // Set after parsing, as encode does, so the identity passphrase source is the one its flags
  // filled.
  choices.identitySource = &identityPassphrase;
  auto opened = app::OpenFileTo(scratch->get(), "the decoded container",
                                openRequestFrom(env, passphrase, choices), out, force);
  if (!opened) return fail(opened.error());
  // The recovered path is printed with control characters escaped.
  print(o, "Recovered {} ({}).\n", escapeControls(opened->path),
        humanBytes(static_cast<int64_t>(opened->size)));
  reportSigner(env, opened->signer);
  return {};
}

}  // namespace morvantile::cli
