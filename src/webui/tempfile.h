// Temporary files of the browser interface, in the system's temporary folder
// ($TMPDIR when set, else /tmp). Each holder removes what it made when it goes, on every path.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace morvantile::webui {

// The system's temporary folder.
std::string tempFolder();

// A file named PREFIX, a random string and SUFFIX, created owner-only (0600) and open for
// reading and writing. Move-only; the destructor closes and removes it.
class TempFile {
 public:
  static Result<TempFile> create(std::string_view prefix, std::string_view suffix = {});

  TempFile() = default;
  TempFile(TempFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  explicit operator bool() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The open descriptor, or -1 once closed.
  int fd() const { return fd_; }
  // Closes the descriptor and reports the close's own failure; the file stays.
  Status close();
  // Opens the file again, for reading, after `close`.
  Status reopen();
  // Closes and removes the file now.
  void remove();

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying short writes.
Status writeAll(int fd, const void* data, size_t size);

}  // namespace morvantile::webui
