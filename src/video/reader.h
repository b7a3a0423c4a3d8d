// Reading a video back as grey pictures: ffprobe for the picture size, FFmpeg for the pixels.
#pragma once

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
  int Width = 0;   // pixels
  int Height = 0;  // pixels
  int Frames = 0;  // the stream's frame count; 0 when unknown
};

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
std::vector<std::string> readArguments(const std::string& path);

// `Info` from ffprobe's JSON output; errors carry no prefix.
Result<Info> parseProbeOutput(std::string_view json, const std::string& path);

}  // namespace morvantile::video
