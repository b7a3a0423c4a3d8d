// Helpers of the desktop tests: where the sources and the build are, the outside tools they
// run, and listings of directory trees.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.h"
#include "tools/locate.h"

namespace morvantile::testing {

inline std::filesystem::path sourceDir() {
  return MORVANTILE_SOURCE_DIR;
}
inline std::filesystem::path buildDir() {
  return MORVANTILE_BUILD_DIR;
}

// The full path of an installed program, or empty (and a test failure naming the Debian
// package to install) when it is missing.
inline std::string toolPath(const std::string& name, const std::string& package) {
  auto found = tools::Locate(name, {}, {});
  if (!found) {
    ADD_FAILURE() << name << " is not installed (Debian package " << package
                  << "; scripts/install-deps.sh installs it)";
    return {};
  }
  return *found;
}

// Every path below `root`, relative to it, directories marked with a trailing "/", sorted.
inline std::vector<std::string> treeListing(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_directory() && !entry.is_symlink()) name += "/";
    paths.push_back(std::move(name));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace morvantile::testing
