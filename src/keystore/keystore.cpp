#include "keystore/keystore.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/files.h"
#include "common/oserror.h"
#include "common/secret.h"

namespace morvantile::keystore {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

// The value of an environment variable, empty when unset.
std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

Result<std::filesystem::path> StoreDir() {
  if (const std::string_view home = env(kHomeVariable); !home.empty()) {
    return std::filesystem::path(home);
  }
  const std::string_view userHome = env("HOME");
  if (userHome.empty()) {
    return fail(
        Error::wrap("cannot locate your home directory", Error::plain("$HOME is not defined")));
  }
  return std::filesystem::path(joinPath(userHome, kStoreDirName));
}

Result<std::filesystem::path> DefaultIdentityPath() {
  if (const std::string_view identity = env(kIdentityVariable); !identity.empty()) {
    return std::filesystem::path(identity);
  }
  auto store = StoreDir();
  if (!store) return fail(store.error());
  const std::string p = joinPath(store->string(), kIdentityFileName);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    const std::string q = joinPath(store->string(), kLegacyIdentityFileName);
    if (::stat(q.c_str(), &st) == 0) return std::filesystem::path(q);
  }
  return std::filesystem::path(p);
}

std::filesystem::path PublicPathFor(const std::filesystem::path& identityPath) {
  std::string path = identityPath.string();
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (hasExtension && std::string_view(path).substr(dot) == kPrivateExtension) {
    path.resize(dot);
  }
  path += kPublicExtension;
  return std::filesystem::path(path);
}

Status restrictToOwner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path.string(), errno));
  const mode_t wanted = S_ISDIR(st.st_mode) ? kDirMode : kFileMode;
  if ((st.st_mode & 0777) == wanted) return {};
  if (::chmod(path.c_str(), wanted) != 0) return fail(pathError("chmod", path.string(), errno));
  return {};
}

Status WriteIdentityFile(const std::filesystem::path& path, std::string_view text, bool force) {
  const std::string dir = dirPart(path.string());
  if (dir != ".") {
    // Only the directories made here are narrowed: one that was there already (a home
    // directory, a shared sticky directory) keeps its mode.
    std::vector<std::string> created;
    if (auto made = makeDirectories(dir, kDirMode, &created); !made) return made;
    for (const std::string& madeDir : created) {
      if (auto narrowed = restrictToOwner(madeDir); !narrowed) {
        return fail(Error::wrap(fmt::format("securing {}", madeDir), narrowed.error()));
      }
    }
  }

  // One buffer for the text and its newline, wiped when it has served. A forced write may
  // reuse a file that others can read: it is narrowed before the secret goes in.
  SecretBytes contents(text.size() + 1);
  std::copy(text.begin(), text.end(), contents.data());
  contents[text.size()] = '\n';
  return writeFile(path.string(), contents.span(),
                   WriteMode{.force = force, .mode = kFileMode, .exactMode = true});
}

}  // namespace morvantile::keystore
