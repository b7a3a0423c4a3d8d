#include "video/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/text.h"
#include "tools/process.h"
#include "video/ffmpeg.h"

namespace morvantile::video {
namespace {

constexpr size_t kBufferSize = 1 << 20;

// Reads FFmpeg's output through a 1 MiB buffer, made when first needed; a request, or the
// rest of one, of at least kDirectRead bytes goes straight into the caller's memory when the
// buffer is empty, so the pictures' bytes are not copied twice.
constexpr size_t kDirectRead = 64 * 1024;

class PipeReader {
 public:
  explicit PipeReader(tools::Process& process) : process_(process) {}

  // Fills `into` completely unless the stream ends first; returns the bytes placed.
  Result<size_t> readFull(std::span<uint8_t> into) {
    size_t filled = 0;
    while (filled < into.size()) {
      if (start_ < end_) {
        size_t n = std::min(end_ - start_, into.size() - filled);
        std::memcpy(into.data() + filled, buffer_.data() + start_, n);
        start_ += n;
        filled += n;
        continue;
      }
      if (into.size() - filled >= kDirectRead) {
        auto n = process_.read(into.subspan(filled));
        if (!n) return fail(n.error());
        if (*n == 0) break;
        filled += *n;
        continue;
      }
      if (buffer_.empty()) buffer_.resize(kBufferSize);
      auto n = process_.read(buffer_);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      start_ = 0;
      end_ = *n;
    }
    return filled;
  }

  // Reads to the end of the stream and drops everything.
  void discardRest() {
    start_ = end_ = 0;
    // What remains is usually nothing, or a partial picture: a small buffer serves.
    std::vector<uint8_t> small;
    std::span<uint8_t> into = buffer_;
    if (into.empty()) {
      small.resize(kDirectRead);
      into = small;
    }
    while (true) {
      auto n = process_.read(into);
      if (!n || *n == 0) return;
    }
  }

 private:
  tools::Process& process_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads one whole picture into `into` (or less when the stream ends first; returns the bytes
// placed). With `stretch`, studio-range luma is stretched piece by piece as it arrives, while
// the piece is still in the processor's cache.
Result<size_t> readPicture(PipeReader& in, std::span<uint8_t> into, bool stretch) {
  if (!stretch) return in.readFull(into);
  constexpr size_t kPiece = 128 * 1024;
  size_t filled = 0;
  while (filled < into.size()) {
    const std::span<uint8_t> piece = into.subspan(filled, std::min(kPiece, into.size() - filled));
    auto got = in.readFull(piece);
    if (!got) return got;
    StretchStudioRange(piece.first(*got));
    filled += *got;
    if (*got < piece.size()) break;
  }
  return filled;
}

// An integer member of a stream object; absent or null counts as 0.
Result<int> intMember(const nlohmann::json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end() || it->is_null()) return 0;
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return fail(Error::plain(fmt::format("\"{}\" is not an integer: {}", key, it->dump())));
  }
  const bool inRange = it->is_number_unsigned()
                           ? it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                           : it->get<int64_t>() >= INT32_MIN && it->get<int64_t>() <= INT32_MAX;
  if (!inRange)
    return fail(Error::plain(fmt::format("\"{}\" is out of range: {}", key, it->dump())));
  return static_cast<int>(it->get<int64_t>());
}

// A string member of a stream object that only tunes the reading; anything else counts as
// not reported.
std::string stringMember(const nlohmann::json& stream, const char* key) {
  auto it = stream.find(key);
  if (it == stream.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The decimal number at the start of `text` (spaces first allowed); 0 when there is none.
int leadingNumber(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return 0;
  text.remove_prefix(i);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return 0;
  return value;
}

}  // namespace

std::vector<std::string> probeArguments(const std::string& path) {
  std::vector<std::string> args = {
      "-v",  "error",         "-select_streams",
      "v:0", "-show_entries", "stream=width,height,nb_frames,pix_fmt,color_range",
      "-of", "json"};
  std::vector<std::string> guard = inputGuard();
  args.insert(args.end(), guard.begin(), guard.end());
  args.push_back(pathArgument(path));
  return args;
}

std::vector<std::string> readArguments(const std::string& path, const GreyReading& how) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  std::vector<std::string> guard = inputGuard();
  args.insert(args.end(), guard.begin(), guard.end());
  args.insert(args.end(), {"-i", pathArgument(path)});
  if (how.LumaPlane) args.insert(args.end(), {"-vf", "extractplanes=y"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return args;
}

GreyReading greyReading(const Info& info) {
  // Planar 8-bit YUV, whose first plane is the grey picture itself. The "j" formats and
  // streams marked "pc" hold full-range luma; every other stream, marked or not, is taken as
  // studio range, as FFmpeg's conversion takes it.
  static constexpr std::string_view kPlanar[] = {"yuv420p",  "yuv422p",  "yuv444p",  "yuv440p",
                                                 "yuv411p",  "yuv410p",  "yuvj420p", "yuvj422p",
                                                 "yuvj444p", "yuvj440p", "yuvj411p"};
  const std::string_view format = info.PixelFormat;
  if (std::find(std::begin(kPlanar), std::end(kPlanar), format) == std::end(kPlanar)) return {};
  const bool full = format.starts_with("yuvj") || info.ColorRange == "pc";
  return GreyReading{true, !full};
}

namespace {

// In 16-bit lanes throughout, so that it vectorises. With v = y - 16 (at least 0), the result
// is v + round(v * 36 / 219), and round(w / 219) = floor((w + 109) / 219) for whole w, where
// floor(x / 219) = (x * 38305) >> 23 exactly for every x up to 8713.
[[gnu::always_inline]] inline void stretchLevels(std::span<uint8_t> pixels) {
  for (uint8_t& p : pixels) {
    const uint16_t v = p > 16 ? static_cast<uint16_t>(p - 16) : 0;
    const uint16_t x = static_cast<uint16_t>(v * 36 + 109);
    const uint16_t high = static_cast<uint16_t>((static_cast<uint32_t>(x) * 38305u) >> 16);
    const uint16_t stretched = static_cast<uint16_t>(v + (high >> 7));
    p = static_cast<uint8_t>(stretched > 255 ? 255 : stretched);
  }
}

[[gnu::target("avx2")]] void stretchLevelsAvx2(std::span<uint8_t> pixels) {
  stretchLevels(pixels);
}

void stretchLevelsBaseline(std::span<uint8_t> pixels) {
  stretchLevels(pixels);
}

}  // namespace

// The version is chosen here rather than by the loader (an ifunc), whose resolver would run
// before instrumented builds have set themselves up.
void StretchStudioRange(std::span<uint8_t> pixels) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    stretchLevelsAvx2(pixels);
  } else {
    stretchLevelsBaseline(pixels);
  }
}

Result<Info> parseProbeOutput(std::string_view text, const std::string& path) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::plain(e.what()));
  }
  if (!doc.is_object() && !doc.is_null())
    return fail(Error::plain("the output is not a JSON object"));
  nlohmann::json streams = nlohmann::json::array();
  if (doc.is_object()) {
    if (auto it = doc.find("streams"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) return fail(Error::plain("\"streams\" is not a list"));
      streams = *it;
    }
  }
  if (streams.empty()) return fail(ErrNoFrames, fmt::format("{} has no video stream", path));
  const nlohmann::json& first = streams.front();
  if (!first.is_object() && !first.is_null())
    return fail(Error::plain("a stream is not a JSON object"));
  Info info;
  std::string nbFrames;
  if (first.is_object()) {
    auto width = intMember(first, "width");
    if (!width) return fail(width.error());
    auto height = intMember(first, "height");
    if (!height) return fail(height.error());
    info.Width = *width;
    info.Height = *height;
    if (auto it = first.find("nb_frames"); it != first.end() && !it->is_null()) {
      if (!it->is_string())
        return fail(Error::plain(fmt::format("\"nb_frames\" is not a string: {}", it->dump())));
      nbFrames = it->get<std::string>();
    }
  }
  if (info.Width <= 0 || info.Height <= 0) {
    return fail(ErrNoFrames,
                fmt::format("{} reports a {}x{} video stream", path, info.Width, info.Height));
  }
  info.Frames = leadingNumber(nbFrames);
  if (first.is_object()) {
    info.PixelFormat = stringMember(first, "pix_fmt");
    info.ColorRange = stringMember(first, "color_range");
  }
  return info;
}

Result<Info> Probe(const tools::CancelToken& ctx, const std::string& /*ffmpeg*/,
                   const std::string& ffprobe, const std::string& path,
                   std::span<const std::string> dropEnv) {
  tools::Command command;
  command.path = ffprobe;
  command.args = probeArguments(path);
  command.pipeStdout = true;
  command.dropEnv.assign(dropEnv.begin(), dropEnv.end());
  auto output = tools::run(ctx, command);
  if (!output) return fail(Error::wrap("video: running ffprobe", output.error()));
  if (!output->exit.success()) {
    if (auto live = ctx.check(); !live)
      return fail(Error::wrap("video: running ffprobe", live.error()));
    return fail(Error::plain(fmt::format("video: ffprobe failed: {}", shownStderr(output->err))));
  }
  auto info = parseProbeOutput(output->out, path);
  if (!info) {
    if (Is(info.error(), ErrNoFrames)) return info;
    return fail(Error::wrap("video: parsing ffprobe output", info.error()));
  }
  return info;
}

namespace {

// Reads whole pictures of the probed size from `in` and hands each to `deliver`, until the
// stream ends (a partial last picture is dropped) or something fails.
template <typename Deliver>
Status deliverFrames(const tools::CancelToken& ctx, PipeReader& in, const Info& info, bool reuse,
                     bool stretch, const Deliver& deliver) {
  const size_t frameSize = static_cast<size_t>(info.Width) * static_cast<size_t>(info.Height);
  size_t frames = 0;
  GrayImage image;
  while (true) {
    if (auto live = ctx.check(); !live) return live;
    if (!reuse || image.pix.size() != frameSize) image = GrayImage(info.Width, info.Height);
    auto got = readPicture(in, std::span(image.pix.data(), frameSize), stretch);
    if (!got) return fail(got.error());
    if (*got == 0 && frames == 0) return fail(ErrNoFrames);
    if (*got < frameSize) return {};  // the end, possibly inside a frame that is dropped
    ++frames;
    if (auto s = deliver(image); !s) return s;
  }
}

// ReadEachAhead's reading: a reading thread takes pictures off the
// pipe into free buffers and queues them, up to kQueued, while the calling thread hands the
// oldest to `deliver`. So the analysis of one picture runs while FFmpeg decodes the next ones,
// and kQueued + 1 picture buffers serve the whole video. Errors are those of the plain loop,
// in stream order: a delivery's error wins over a reading error met further on. Returns
// nothing when no thread could be started (the caller then reads on its own thread).
constexpr size_t kQueued = 2;

template <typename Deliver>
std::optional<std::optional<Error>> pumpOverlapped(const tools::CancelToken& ctx,
                                                   tools::Process& process, const Info& info,
                                                   bool stretch, const Deliver& deliver) {
  const size_t frameSize = static_cast<size_t>(info.Width) * static_cast<size_t>(info.Height);
  std::vector<GrayImage> buffers;
  buffers.reserve(kQueued + 1);
  for (size_t i = 0; i < kQueued + 1; ++i) buffers.emplace_back(info.Width, info.Height);

  std::mutex mu;
  std::condition_variable changed;
  std::deque<GrayImage*> ready;
  std::vector<GrayImage*> free;
  for (GrayImage& b : buffers) free.push_back(&b);
  bool ended = false, stop = false;
  std::optional<Error> readError;

  auto reading = [&] {
    PipeReader in(process);
    size_t frames = 0;
    while (true) {
      GrayImage* into = nullptr;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return stop || !free.empty(); });
        if (stop) break;
        into = free.back();
        free.pop_back();
      }
      std::optional<Error> failure;
      bool done = false;
      if (auto live = ctx.check(); !live) {
        failure = live.error();
      } else if (auto got = readPicture(in, std::span(into->pix.data(), frameSize), stretch);
                 !got) {
        failure = got.error();
      } else if (*got == 0 && frames == 0) {
        failure = Error(ErrNoFrames);
      } else if (*got < frameSize) {
        done = true;  // the end, possibly inside a frame that is dropped
      }
      std::lock_guard lock(mu);
      if (failure || done) {
        readError = failure;
        free.push_back(into);
        break;
      }
      ++frames;
      ready.push_back(into);
      changed.notify_all();
    }
    {
      std::lock_guard lock(mu);
      ended = true;
      changed.notify_all();
    }
    in.discardRest();
  };

  std::thread reader;
  try {
    reader = std::thread(reading);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::optional<Error> deliverError;
  while (true) {
    GrayImage* picture = nullptr;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return ended || !ready.empty(); });
      if (ready.empty()) break;
      picture = ready.front();
      ready.pop_front();
    }
    auto st = deliver(*picture);
    std::lock_guard lock(mu);
    free.push_back(picture);
    if (!st) {
      deliverError = st.error();
      stop = true;
    }
    changed.notify_all();
    if (!st) break;
  }
  reader.join();
  if (deliverError) return std::optional<Error>(deliverError);
  return std::optional<Error>(readError);
}

// The reading of Read, ReadEach and ReadEachAhead; with `ahead` a reading thread refills a few
// pictures while `deliver` works. `deliver` receives each whole picture; with `reuse` the
// same picture is refilled for the next frame, otherwise every frame gets a new one (the
// deliverer may move it away).
template <typename Deliver>
ReadResult readFrames(const tools::CancelToken& ctx, const std::string& ffmpeg,
                      const std::string& ffprobe, const std::string& path, bool reuse,
                      const Deliver& deliver, std::span<const std::string> dropEnv,
                      bool ahead = false) {
  auto probed = Probe(ctx, ffmpeg, ffprobe, path, dropEnv);
  if (!probed) return {Info{}, fail(probed.error())};
  const Info info = *probed;
  const GreyReading how = greyReading(info);

  tools::Command command;
  command.path = ffmpeg;
  command.args = readArguments(path, how);
  command.pipeStdout = true;
  command.dropEnv.assign(dropEnv.begin(), dropEnv.end());
  auto started = tools::Process::start(ctx, command);
  if (!started) return {info, fail(ffmpegStartError(started.error()))};
  tools::Process& process = *started;

  Status loop;
  std::optional<std::optional<Error>> overlapped;
  if (ahead) overlapped = pumpOverlapped(ctx, process, info, how.StretchRange, deliver);
  if (overlapped) {
    if (*overlapped) loop = fail(**overlapped);
  } else {
    PipeReader in(process);
    loop = deliverFrames(ctx, in, info, reuse, how.StretchRange, deliver);
    in.discardRest();
  }
  const tools::Exit& exit = process.wait();

  // A killed FFmpeg looks like an early end of its output; the cancellation is the real cause.
  if (auto live = ctx.check(); !live && (!loop || !exit.success())) {
    return {info, fail(Error::wrap("video: reading frames", live.error()))};
  }
  if (!loop) return {info, fail(Error::wrap("video: reading frames", loop.error()))};
  if (!exit.success()) {
    return {info,
            fail(Error::wrapping(fmt::format("video: ffmpeg failed: {}: {}", exit.error().text(),
                                             shownStderr(process.stderrText())),
                                 exit.error()))};
  }
  return {info, {}};
}

}  // namespace

ReadResult Read(const tools::CancelToken& ctx, const std::string& ffmpeg,
                const std::string& ffprobe, const std::string& path, const FrameSink& sink,
                std::span<const std::string> dropEnv) {
  return readFrames(
      ctx, ffmpeg, ffprobe, path, false, [&](GrayImage& image) { return sink(std::move(image)); },
      dropEnv);
}

ReadResult ReadEach(const tools::CancelToken& ctx, const std::string& ffmpeg,
                    const std::string& ffprobe, const std::string& path, const FrameVisitor& visit,
                    std::span<const std::string> dropEnv) {
  return readFrames(
      ctx, ffmpeg, ffprobe, path, true, [&](GrayImage& image) { return visit(image); }, dropEnv);
}

ReadResult ReadEachAhead(const tools::CancelToken& ctx, const std::string& ffmpeg,
                         const std::string& ffprobe, const std::string& path,
                         const FrameVisitor& visit, std::span<const std::string> dropEnv) {
  return readFrames(
      ctx, ffmpeg, ffprobe, path, true, [&](GrayImage& image) { return visit(image); }, dropEnv,
      true);
}

}  // namespace morvantile::video
