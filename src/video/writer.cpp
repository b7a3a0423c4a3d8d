#include "video/writer.h"

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "common/text.h"
#include "tools/process.h"
#include "video/ffmpeg.h"

namespace morvantile::video {
namespace {

constexpr size_t kBufferSize = 1 << 20;
// How much of FFmpeg's standard error a failed feeding shows: its last lines.
constexpr size_t kStderrTail = 500;

// Collects small writes (picture rows) into 1 MiB pipe writes. After a failed write every
// later call fails the same way.
class PipeWriter {
 public:
  explicit PipeWriter(tools::Process& process) : process_(process), buffer_(kBufferSize) {}

  Status write(std::span<const uint8_t> data) {
    if (!state_) return state_;
    if (used_ == 0 && data.size() >= buffer_.size()) return keep(process_.write(data));
    while (!data.empty()) {
      size_t n = std::min(buffer_.size() - used_, data.size());
      std::memcpy(buffer_.data() + used_, data.data(), n);
      used_ += n;
      data = data.subspan(n);
      if (used_ == buffer_.size()) {
        if (auto s = flush(); !s) return s;
      }
    }
    return {};
  }

  Status flush() {
    if (!state_) return state_;
    if (used_ == 0) return {};
    Status s = keep(process_.write(std::span(buffer_.data(), used_)));
    used_ = 0;
    return s;
  }

  // Whether writing to FFmpeg failed (rather than the source or a frame check).
  bool pipeFailed() const { return !state_; }

 private:
  Status keep(Status s) {
    state_ = s;
    return s;
  }

  tools::Process& process_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  Status state_;  // the first failure, kept
};

Status feed(const tools::CancelToken& ctx, const FrameSource& source, const WriteOptions& opts,
            PipeWriter& out) {
  while (true) {
    if (auto live = ctx.check(); !live) return live;
    auto next = source();
    if (!next) return fail(next.error());
    if (!next->has_value()) return out.flush();
    const GrayImage& image = **next;
    if (image.width != opts.Width || image.height != opts.Height) {
      return fail(Error::plain(fmt::format("video: frame is {}x{}, expected {}x{}", image.width,
                                           image.height, opts.Width, opts.Height)));
    }
    const size_t width = static_cast<size_t>(opts.Width);
    const size_t stride = static_cast<size_t>(image.stride);
    if (stride < width ||
        image.pix.size() < (static_cast<size_t>(opts.Height) - 1) * stride + width) {
      return fail(
          Error::plain(fmt::format("video: frame of {}x{} holds {} bytes with row stride {}",
                                   image.width, image.height, image.pix.size(), image.stride)));
    }
    for (size_t y = 0; y < static_cast<size_t>(opts.Height); ++y) {
      if (auto s = out.write(std::span(image.pix).subspan(y * stride, width)); !s) return s;
    }
  }
}

}  // namespace

WriteOptions WriteOptions::withDefaults() const {
  WriteOptions o = *this;
  if (o.FPS == 0) o.FPS = 30;
  if (o.CRF == 0) o.CRF = 18;
  if (o.Preset.empty()) o.Preset = "medium";
  return o;
}

std::vector<std::string> writeArguments(const WriteOptions& o) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-y",
          "-f",
          "rawvideo",
          "-pix_fmt",
          "gray",
          "-s",
          fmt::format("{}x{}", o.Width, o.Height),
          "-r",
          fmt::format("{}", o.FPS),
          "-i",
          "-",
          "-c:v",
          "libx264",
          "-preset",
          o.Preset,
          "-crf",
          fmt::format("{}", o.CRF),
          "-pix_fmt",
          "yuv420p",
          "-movflags",
          "+faststart",
          pathArgument(o.Output)};
}

Status Write(const tools::CancelToken& ctx, const std::string& ffmpeg, const FrameSource& source,
             const WriteOptions& options, std::span<const std::string> dropEnv) {
  const WriteOptions opts = options.withDefaults();
  if (opts.Width <= 0 || opts.Height <= 0) {
    return fail(Error::plain(fmt::format("video: frame size {}x{}", opts.Width, opts.Height)));
  }
  tools::Command command;
  command.path = ffmpeg;
  command.args = writeArguments(opts);
  command.pipeStdin = true;
  command.dropEnv.assign(dropEnv.begin(), dropEnv.end());
  auto started = tools::Process::start(ctx, command);
  if (!started) return fail(ffmpegStartError(started.error()));
  tools::Process& process = *started;

  Status fed;
  bool pipeFailed = false;
  {
    PipeWriter out(process);
    fed = feed(ctx, source, opts, out);
    pipeFailed = out.pipeFailed();
  }
  process.closeStdin();
  const tools::Exit& exit = process.wait();

  // A killed FFmpeg shows up as a broken pipe or a signal; the cancellation is the real cause.
  if (auto live = ctx.check(); !live && (!fed || !exit.success())) {
    return fail(Error::wrap(!fed ? "video: feeding ffmpeg" : "video: ffmpeg failed", live.error()));
  }
  if (!fed) {
    // FFmpeg stopped reading (it could not write the output, or refused an option): its own
    // words say why, so the end of them follows the write error.
    const std::string why = escapeControls(tailText(process.stderrText(), kStderrTail));
    if (pipeFailed && !why.empty()) {
      return fail(Error::wrapping(
          fmt::format("video: feeding ffmpeg: {}: {}", fed.error().text(), why), fed.error()));
    }
    return fail(Error::wrap("video: feeding ffmpeg", fed.error()));
  }
  if (!exit.success()) {
    return fail(Error::wrapping(fmt::format("video: ffmpeg failed: {}: {}", exit.error().text(),
                                            shownStderr(process.stderrText())),
                                exit.error()));
  }
  return {};
}

}  // namespace morvantile::video
