// The profiles and estimate commands, and the video cost report after sealing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/env.h"
#include "cli/flags.h"
#include "common/error.h"

namespace morvantile::cli {

Status runProfiles(const Env& env, const Args& args);
Status runEstimate(const Env& env, const Args& args);

inline constexpr std::string_view kSynopsisEstimate = "-in FILE [-profile NAME]";

// The profile names, sorted, joined with ", ", for help texts.
std::string profileList();

// Prints the frames and playing time a container of `sealedSize` bytes takes on each profile.
void reportVideoCost(const Env& env, int64_t inputSize, int64_t sealedSize);

}  // namespace morvantile::cli
