#include "fetch/find.h"

#include "tools/locate.h"

namespace morvantile::fetch {

std::vector<std::string> ytdlpPlaces() {
  return tools::packagePlaces();
}

Result<std::string> findIn(std::span<const std::string> places) {
  auto found = tools::Locate("yt-dlp", places, {});
  if (!found && Is(found.error(), tools::ErrNotInstalled)) {
    return fail(ErrYtDlpNotFound, "looked in PATH and " + tools::searchedPlaces(places, {}));
  }
  return found;
}

Result<std::string> Find() {
  const auto places = ytdlpPlaces();
  return findIn(places);
}

}  // namespace morvantile::fetch
