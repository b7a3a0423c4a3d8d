// The seal, open, keygen and identity commands.
#pragma once

#include <string_view>

#include "cli/env.h"
#include "cli/flags.h"
#include "common/error.h"

namespace morvantile::cli {

Status runKeygen(const Env& env, const Args& args);
Status runIdentity(const Env& env, const Args& args);
Status runSeal(const Env& env, const Args& args);
Status runOpen(const Env& env, const Args& args);

// Synopses, as printed in each command's usage line.
inline constexpr std::string_view kSynopsisKeygen = "[flags]";
inline constexpr std::string_view kSynopsisIdentity = "[-identity FILE]";
inline constexpr std::string_view kSynopsisSeal =
    "-in FILE [-out FILE] [-to IDENTITY | passphrase flags]";
inline constexpr std::string_view kSynopsisOpen =
    "-in FILE [-out FILE] [-identity FILE | passphrase flags]";

}  // namespace morvantile::cli
