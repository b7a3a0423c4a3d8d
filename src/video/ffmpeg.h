// What the writer and the reader share in running FFmpeg and ffprobe: how paths are handed
// to them, and how a failed start reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace morvantile::video {

// A path as handed to FFmpeg or ffprobe: a relative path that could read as an option
// ("-x.mp4") or as a protocol ("a:b.mp4") gets a "./" in front; anything else is unchanged.
std::string pathArgument(const std::string& path);

// The demuxers a video the tool reads may be opened with: the MP4 family (mov, mp4, m4a,
// 3gp), Matroska and WebM, MPEG transport streams, FLV and AVI. Playlists and other formats
// that refer to further files (hls, dash, concat, image sequences, ...) are refused.
inline constexpr std::string_view kReadableFormats = "mov,matroska,mpegts,flv,avi";

// The input options that keep FFmpeg and ffprobe to the one file they are given: only the file
// and pipe protocols, only the demuxers of kReadableFormats. They go before the input path.
std::vector<std::string> inputGuard();

// A failure of tools::Process::start for FFmpeg: "video: opening the ffmpeg pipe: %w" when
// the pipes could not be made, else "video: starting ffmpeg: %w".
Error ffmpegStartError(const Error& cause);

// A program's standard error as messages show it: trimmed of white space at both ends, with
// controls and bidirectional marks escaped (escapeControls).
std::string shownStderr(std::string_view text);

}  // namespace morvantile::video
