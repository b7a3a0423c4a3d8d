#include "video/find.h"

#include "tools/locate.h"

namespace morvantile::video {
namespace {

Result<std::string> locate(std::string_view name, std::span<const std::string> places) {
  auto found = tools::Locate(name, places, {});
  if (!found && Is(found.error(), tools::ErrNotInstalled)) {
    return fail(ErrFFmpegNotFound, "looked in PATH and " + tools::searchedPlaces(places, {}));
  }
  return found;
}

}  // namespace

std::vector<std::string> ffmpegPlaces() {
  return tools::packagePlaces();
}

Result<ToolPaths> findIn(std::span<const std::string> places) {
  auto ffmpeg = locate("ffmpeg", places);
  if (!ffmpeg) return fail(ffmpeg.error());
  auto ffprobe = locate("ffprobe", places);
  if (!ffprobe) return fail(ffprobe.error());
  return ToolPaths{std::move(*ffmpeg), std::move(*ffprobe)};
}

Result<ToolPaths> Find() {
  const auto places = ffmpegPlaces();
  return findIn(places);
}

}  // namespace morvantile::video
