#include "cli/desktop.h"

namespace morvantile::cli {

Status runShell(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "shell", kSynopsisShell);
  if (auto st = fs.parse(args); !st) return st;
  env.Stderr->write("Shell integration is Windows only for now.\n");
  env.Stderr->write("On Linux it would mean a .desktop entry and a shared-mime-info type for\n");
  env.Stderr->write("application/x-morvantile; that is unwritten, not impossible.\n");
  return fail(Error::plain("not available on this platform"));
}

}  // namespace morvantile::cli
