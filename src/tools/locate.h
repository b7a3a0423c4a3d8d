// Finding outside programs: the PATH first, then fixed directories, then directory patterns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace morvantile::tools {

inline constexpr ErrorKind ErrNotInstalled{"not installed"};

// The directories where package managers install outside programs, searched after PATH by
// the finders of FFmpeg, ffprobe and yt-dlp, in this order.
std::vector<std::string> packagePlaces();

// The places `Locate` searches besides PATH, as its error names them: `dirs`, then
// `patterns`, joined with ", ".
std::string searchedPlaces(std::span<const std::string> dirs,
                           std::span<const std::string> patterns);

// The error of an executable that was not found: "<name> not installed: looked in PATH and
// <where>", recognised as ErrNotInstalled.
Error notFoundError(std::string_view name, std::string_view where);

// Searches PATH (absolute entries only count), then each of `dirs`, then each directory that
// the wildcard `patterns` expand to, for an executable called `name`. Nothing is cached.
// Nothing found: `notFoundError` with the `searchedPlaces`.
Result<std::string> Locate(std::string_view name, std::span<const std::string> dirs,
                           std::span<const std::string> patterns);

// The cleaned path dir/name when it is a non-directory with an execute bit (following
// symbolic links); nothing for an empty `dir` or any other file.
std::optional<std::string> ExecutableIn(std::string_view dir, std::string_view name);

}  // namespace morvantile::tools
