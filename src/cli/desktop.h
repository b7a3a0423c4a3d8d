// The commands that reach into the desktop: the browser interface and the file manager.
#pragma once

#include <string_view>

#include "cli/env.h"
#include "cli/flags.h"
#include "common/error.h"

namespace morvantile::cli {

Status runGUI(const Env& env, const Args& args);
Status runShell(const Env& env, const Args& args);

inline constexpr std::string_view kSynopsisGUI = "[-no-browser]";
inline constexpr std::string_view kSynopsisShell = "register | unregister | status";

}  // namespace morvantile::cli
