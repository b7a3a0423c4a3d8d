/*
 * Creates uniquely named temporary files in `tempFolder` with mkostemps, using the suffix length
 * so that the random part sits before the suffix. A `TempFile` owns both the path and the
 * descriptor: `close` drops the descriptor and keeps the file, `reopen` opens it read-only again,
 * and `remove` or the destructor closes and unlinks it. Moves leave the source with an empty path,
 * so only one holder ever removes the file.
 */
#include "webui/tempfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/oserror.h"

namespace morvantile::webui {

std::string tempFolder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, so the folder is never the empty string.
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

namespace {

std::string templateFor(std::string_view prefix, std::string_view suffix) {
  std::string path = tempFolder();
  if (path.back() != '/') path += '/';
  path.append(prefix).append("XXXXXXXXXX").append(suffix);
  return path;
}

}  // namespace

Result<TempFile> TempFile::create(std::string_view prefix, std::string_view suffix) {
  std::string path = templateFor(prefix, suffix);
  // mkostemps creates the file exclusively with mode 0600; the suffix length tells it where the
  // run of X ends, and O_CLOEXEC is added on top.
  int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  return TempFile(std::move(path), fd);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Any file this object already held is closed and unlinked before it takes the other's.
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status TempFile::close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before close, so even a failed close leaves the object holding no descriptor.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(pathError("close", path_, errno));
  return {};
}

Status TempFile::reopen() {
  if (auto st = close(); !st) return st;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path_, errno));
  fd_ = fd;
  return {};
}

void TempFile::remove() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

Status writeAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  // Short writes advance the pointer and write the rest, and EINTR retries, until every byte is
  // written or a real error stops it.
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace morvantile::webui
