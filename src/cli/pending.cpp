// Commands whose pipeline is not part of this build yet. Each fails plainly rather than
// pretending to work.
#include "cli/desktop.h"

namespace morvantile::cli {
namespace {

Status notBuilt() {
  return fail(Error::plain("not built yet"));
}

}  // namespace

Status runGUI(const Env&, const Args&) {
  return notBuilt();
}

}  // namespace morvantile::cli
