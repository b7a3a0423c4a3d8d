#include "cli/cli.h"

namespace morvantile::cli {

// Recognising a launch from a file manager is not done on this platform, so the dispatcher's
// browser path for a bare double-click stays unreachable.
bool LaunchedByDoubleClick() {
  return false;
}

}  // namespace morvantile::cli
