/*
 * Implements the path and file helpers of files.h over POSIX calls. joinPath and dirPart are
 * string work finished by cleanPath; makeDirectories recurses through dirPart to create parents
 * before children; writeFile opens with O_EXCL unless forced, optionally corrects the mode, then
 * writes everything through writeAll. System failures become pathError values naming the
 * operation, the path and the errno.
 */
#include "common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/oserror.h"
#include "common/text.h"

namespace morvantile {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes all of `bytes`, retrying short writes and interruptions; false with errno set.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write leaves the rest of the span for the next pass.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string dirPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" hands "/" to cleanPath rather than an empty string; "a/b/c"
  // cleans "a/b/".
  return cleanPath(path.substr(0, slash + 1));
}

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path;
}

Status makeDirectories(const std::string& dir, mode_t mode, std::vector<std::string>* created) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = dirPart(dir);
  // Recursion stops at "." (the top of a relative path) and "/" (the root), which are never
  // created.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = makeDirectories(parent, mode, created); !made) return made;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; then it is not ours.
    if (err == EEXIST && isDirectory(dir)) return {};
    return fail(pathError("mkdir", dir, err));
  }
  // Pushed after the recursive call's own entries, which gives the parents-first order.
  if (created != nullptr) created->push_back(dir);
  return {};
}

Status writeFile(const std::string& path, std::span<const uint8_t> data, const WriteMode& how) {
  // O_EXCL fails on any existing path, so nothing is replaced unless forced; with force, O_TRUNC
  // empties the old file.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how.force ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, how.mode);
  if (fd < 0) {
    if (errno == EEXIST && !how.force) {
      return fail(
          Error::plain(fmt::format("{} already exists; pass -force to overwrite it", path)));
    }
    return fail(pathError("open", path, errno));
  }
  // A replaced file may be readable by others: it is narrowed before the data goes in.
  struct stat st {};
  // Only the permission bits are compared: an old 0644 file rewritten with mode 0600 gets fchmod,
  // a file already at 0600 does not.
  if (how.exactMode && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) != how.mode &&
      ::fchmod(fd, how.mode) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(pathError("chmod", path, err));
  }
  if (!writeAll(fd, data)) {
    const int err = errno;
    ::close(fd);
    return fail(pathError("write", path, err));
  }
  // close can report a deferred write error, so its failure fails the write.
  if (::close(fd) != 0) return fail(pathError("close", path, errno));
  return {};
}

}  // namespace morvantile
