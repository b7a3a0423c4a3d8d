#include "tools/locate.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/files.h"

namespace morvantile::tools {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The standard PATH search: the first entry holding an executable of that name wins. An
// empty entry means the current directory. A hit through a relative entry is refused, and
// the search then ends without a result.
std::optional<std::string> searchPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view entry = path.substr(0, colon);
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = joinPath(dir, name);
    if (isExecutableFile(candidate)) {
      if (dir.front() != '/') return std::nullopt;
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string join(std::span<const std::string> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> packagePlaces() {
  return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin", "/usr/bin"};
}

std::string searchedPlaces(std::span<const std::string> dirs,
                           std::span<const std::string> patterns) {
  std::string where = join(dirs);
  if (!patterns.empty()) {
    if (!where.empty()) where.append(", ");
    where.append(join(patterns));
  }
  return where;
}

Error notFoundError(std::string_view name, std::string_view where) {
  return Error::wrapping(
      fmt::format("{} {}: looked in PATH and {}", name, ErrNotInstalled.text, where),
      Error(ErrNotInstalled));
}

std::optional<std::string> ExecutableIn(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::nullopt;
  std::string path = joinPath(dir, name);
  if (!isExecutableFile(path)) return std::nullopt;
  return path;
}

Result<std::string> Locate(std::string_view name, std::span<const std::string> dirs,
                           std::span<const std::string> patterns) {
  if (auto found = searchPath(name)) return *found;
  for (const auto& dir : dirs) {
    if (auto found = ExecutableIn(dir, name)) return *found;
  }
  for (const auto& pattern : patterns) {
    glob_t matches{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &matches);
    std::optional<std::string> found;
    if (rc == 0) {
      for (size_t i = 0; i < matches.gl_pathc && !found; ++i)
        found = ExecutableIn(matches.gl_pathv[i], name);
    }
    ::globfree(&matches);
    if (found) return *found;
  }
  return fail(notFoundError(name, searchedPlaces(dirs, patterns)));
}

}  // namespace morvantile::tools
