// Turning a stream of grey pictures into an H.264 MP4 file through FFmpeg's standard input.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/image.h"
#include "tools/cancel.h"

namespace morvantile::video {

// Hands over the next frame: a picture, std::nullopt once the stream has ended, or an error
// that ends the stream. Called on the thread that runs `Write`.
using FrameSource = std::function<Result<std::optional<GrayImage>>()>;

struct WriteOptions {
  std::string Output{};  // the video file to write; replaced when it exists
  int Width = 0;         // frame width in pixels, > 0
  int Height = 0;        // frame height in pixels, > 0
  int FPS = 0;           // frames per second; 0 means 30
  int CRF = 0;           // x264 constant rate factor; 0 means 18 (lossless cannot be asked for)
  std::string Preset{};  // x264 preset; empty means "medium"

  // A copy with the defaults in place of zero values (negative values stay as they are).
  WriteOptions withDefaults() const;
};

// Encodes every frame of `source` into `options.Output` with FFmpeg at `ffmpeg`. Frames must
// all be Width x Height. Holds one frame and a 1 MiB buffer at a time; the pipe's
// back-pressure paces the source. On failure the output file is left as FFmpeg left it. When
// FFmpeg stops reading early, the write error is followed by the end of FFmpeg's standard
// error ("video: feeding ffmpeg: write: broken pipe: <why>").
// A cancelled token kills FFmpeg and the call fails with an error that is ErrCanceled.
// FFmpeg inherits this process's environment without the variables named in `dropEnv`.
Status Write(const tools::CancelToken& ctx, const std::string& ffmpeg, const FrameSource& source,
             const WriteOptions& options, std::span<const std::string> dropEnv = {});

// The argument list given to FFmpeg by `Write` (after the program name).
std::vector<std::string> writeArguments(const WriteOptions& options);

}  // namespace morvantile::video
