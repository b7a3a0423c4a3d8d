#include "video/ffmpeg.h"

#include "common/text.h"
#include "tools/process.h"

namespace morvantile::video {

std::string pathArgument(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  const size_t colon = path.find(':');
  if (path.front() == '-' || (colon != std::string::npos && colon < path.find('/')))
    return "./" + path;
  return path;
}

std::vector<std::string> inputGuard() {
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(kReadableFormats)};
}

std::string shownStderr(std::string_view text) {
  return escapeControls(trimSpace(text));
}

Error ffmpegStartError(const Error& cause) {
  return Error::wrap(
      Is(cause, tools::ErrPipeSetup) ? "video: opening the ffmpeg pipe" : "video: starting ffmpeg",
      cause);
}

}  // namespace morvantile::video
