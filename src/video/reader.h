// Reading a video back as grey pictures: ffprobe for the picture size, FFmpeg for the pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/image.h"
#include "tools/cancel.h"

namespace morvantile::video {

inline constexpr ErrorKind ErrNoFrames{"video: no frames in input"};

// What ffprobe reports of a video's first video stream.
struct Info {
  int Width = 0;            // pixels
  int Height = 0;           // pixels
  int Frames = 0;           // the stream's frame count; 0 when unknown
  std::string PixelFormat;  // FFmpeg's name for the stored pixels ("yuv420p"); empty when unknown
  std::string ColorRange;   // "tv", "pc", "unknown"; empty when not reported
};

// How FFmpeg is asked for the grey pictures of a video with `info`'s pixels. The pictures are
// always full-range grey, as FFmpeg's own conversion to "gray" makes them.
struct GreyReading {
  // The stored luma plane is taken as it is (FFmpeg's extractplanes), sparing FFmpeg the
  // general conversion; otherwise FFmpeg converts to grey itself.
  bool LumaPlane = false;
  // With LumaPlane: the plane holds studio-range values (16 to 235), stretched to 0 to 255
  // on this side of the pipe.
  bool StretchRange = false;
};
GreyReading greyReading(const Info& info);

// Stretches studio-range luma (16 black, 235 white) to full range in place, rounding as
// FFmpeg's conversion to grey does: round((y - 16) * 255 / 219), clamped to 0..255.
void StretchStudioRange(std::span<uint8_t> pixels);

// Receives each decoded frame, in stream order, on the thread that runs `Read`; the image is
// the sink's to keep. An error stops the reading.
using FrameSink = std::function<Status(GrayImage)>;

// Runs ffprobe (the `ffprobe` path; `ffmpeg` is not used) on `path`. A file without a usable
// video stream fails with an error that is ErrNoFrames. Here and below, the outside programs
// inherit this process's environment without the variables named in `dropEnv`.
Result<Info> Probe(const tools::CancelToken& ctx, const std::string& ffmpeg,
                   const std::string& ffprobe, const std::string& path,
                   std::span<const std::string> dropEnv = {});

// The outcome of `Read`: the probed Info (empty when probing failed) beside the status.
struct ReadResult {
  Info info;
  Status status;
};

// Probes `path`, then decodes it with FFmpeg to raw grey pictures of the probed size and
// hands each whole one to `sink`. A trailing partial picture is dropped; a stream of no bytes
// fails with ErrNoFrames. Whatever stops the reading, FFmpeg's remaining output is read and
// dropped and FFmpeg is waited for. A cancelled token kills FFmpeg and the call fails with an
// error that is ErrCanceled.
ReadResult Read(const tools::CancelToken& ctx, const std::string& ffmpeg,
                const std::string& ffprobe, const std::string& path, const FrameSink& sink,
                std::span<const std::string> dropEnv = {});

// Receives each decoded frame, in stream order, on the thread that runs `ReadEach`, lent for
// the call only: the same picture is refilled with the next frame.
using FrameVisitor = std::function<Status(const GrayImage&)>;

// `Read` for callers that keep no picture: one picture buffer serves the whole video, so no
// memory is allocated per frame. Everything else is as `Read`.
ReadResult ReadEach(const tools::CancelToken& ctx, const std::string& ffmpeg,
                    const std::string& ffprobe, const std::string& path, const FrameVisitor& visit,
                    std::span<const std::string> dropEnv = {});

// `ReadEach` with FFmpeg never kept waiting: a reading thread takes pictures off the pipe into
// three buffers reused for the whole video and queues up to two of them, so the visit of one
// picture runs while FFmpeg decodes the next. Visits still happen in stream order on the thread
// that runs `ReadEachAhead`; the picture is lent for the visit only. Everything else, errors
// included, is as `ReadEach`. Falls back to `ReadEach`'s reading when no thread can be started.
ReadResult ReadEachAhead(const tools::CancelToken& ctx, const std::string& ffmpeg,
                         const std::string& ffprobe, const std::string& path,
                         const FrameVisitor& visit, std::span<const std::string> dropEnv = {});

// The argument lists given to ffprobe and to FFmpeg (after the program name). Both open the
// video with the input guard of video/ffmpeg.h: a playlist or any other file that refers to
// further files is refused, whatever its name.
std::vector<std::string> probeArguments(const std::string& path);
std::vector<std::string> readArguments(const std::string& path, const GreyReading& how = {});

// `Info` from ffprobe's JSON output; errors carry no prefix.
Result<Info> parseProbeOutput(std::string_view json, const std::string& path);

}  // namespace morvantile::video
