// What the writer and the reader share in running FFmpeg and ffprobe: how paths are handed
// to them, and how a failed start reads.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace morvantile::video {

// A path as handed to FFmpeg or ffprobe: a relative path that could read as an option
// ("-x.mp4") or as a protocol ("a:b.mp4") gets a "./" in front; anything else is unchanged.
std::string pathArgument(const std::string& path);

// A failure of tools::Process::start for FFmpeg: "video: opening the ffmpeg pipe: %w" when
// the pipes could not be made, else "video: starting ffmpeg: %w".
Error ffmpegStartError(const Error& cause);

// A program's standard error as messages show it: trimmed of white space at both ends, with
// controls and bidirectional marks escaped (escapeControls).
std::string shownStderr(std::string_view text);

}  // namespace morvantile::video
