#include "container/name.h"

#include <algorithm>
#include <array>

#include "common/files.h"
#include "common/text.h"

namespace morvantile::container {
namespace {

// Windows device names, lower case; a name whose part before the first "." is one of these
// would open the device instead of a file there. Fixed at compile time, never changed.
constexpr std::array<std::string_view, 24> reservedNames = {
    "con",  "prn",  "aux",  "nul",  "com0", "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt0", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

}  // namespace

std::string SanitiseName(std::string_view proposed) {
  std::string path(proposed);
  std::replace(path.begin(), path.end(), '\\', '/');

  std::string_view name = trimSpace(baseName(path));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);

  const std::string fallback(kFallbackName);
  if (name.empty() || name == "." || name == ".." || name == "/") return fallback;
  if (name.find_first_of(std::string_view("\0/:*?\"<>|", 9)) != std::string_view::npos) {
    return fallback;
  }
  for (std::string_view rest = name; !rest.empty();) {
    const Rune r = decodeRune(rest);
    if (!r.valid || r.value < 32 || r.value == 127) return fallback;
    rest.remove_prefix(r.width);
  }

  // Device names are ASCII; the only non-ASCII character whose lower case is ASCII is the
  // Kelvin sign (to "k"), which no device name contains, so ASCII lower-casing decides.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(reservedNames.begin(), reservedNames.end(), stem) != reservedNames.end()) {
    return fallback;
  }
  return std::string(name.substr(0, std::min(name.size(), kMaxNameLength)));
}

}  // namespace morvantile::container
