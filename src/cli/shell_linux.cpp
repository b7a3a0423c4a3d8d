// The shell command on Linux: the freedesktop.org integration of the current user.
#include <algorithm>
#include <array>

#include "cli/desktop.h"
#include "cli/freedesktop.h"

namespace morvantile::cli {

Status runShell(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "shell", kSynopsisShell);
  if (auto st = fs.parse(args); !st) return st;
  const Args& words = fs.args();
  constexpr std::array<std::string_view, 3> known = {"register", "unregister", "status"};
  if (words.size() != 1 || std::find(known.begin(), known.end(), words[0]) == known.end()) {
    return fail(Error::plain("name one of register, unregister or status"));
  }
  const std::string& word = words[0];

  auto home = desktop::DataHome(word != "status");
  if (!home) return fail(home.error());
  auto program = desktop::ProgramPath();
  if (!program) return fail(program.error());
  if (word == "register") return desktop::Register(*home, *program, *env.Stdout, *env.Stderr);
  if (word == "unregister") return desktop::Unregister(*home, *env.Stdout, *env.Stderr);
  return desktop::Report(*home, *program, *env.Stdout);
}

}  // namespace morvantile::cli
