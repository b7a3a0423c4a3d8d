// Files as the use cases read and write them, with the system's error texts
// ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "container/payload.h"

namespace morvantile::app {

// The largest input file read for sealing.
inline constexpr int64_t kInputCeiling = int64_t{8} << 30;
// Recovered files and containers are readable by their owner only.
inline constexpr mode_t kOwnerOnly = 0600;

// Files that report no size (pipes, devices) are read up to a limit: one byte more fails
// with ErrFileTooLarge.
inline constexpr ErrorKind ErrFileTooLarge{"file exceeds the read limit"};

// For secrets: one buffer of the size the file reports, no stale copies.
Result<SecretBytes> ReadSecretFile(const std::string& path,
                                   size_t limit = std::numeric_limits<size_t>::max() / 2);
Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path,
                                           size_t limit = std::numeric_limits<size_t>::max() / 2);

// The whole file to be sealed, refusing directories and files above `ceiling`.
Result<std::vector<uint8_t>> ReadInput(const std::string& path, int64_t ceiling = kInputCeiling);

// An output file that appears under its final name only when it is complete. It is written
// under a temporary name beside its destination, created owner-only, and renamed into place by
// Commit; without `force` the rename never replaces anything, so there is no window between a
// check and the write. The final name is never followed as a symbolic link: a link there is
// replaced itself (with `force`) or counts as existing. The temporary file is removed on every
// way out that does not commit.
class OutputFile {
 public:
  // Fails at once when `path` exists and `force` is not given, or names a directory.
  static Result<OutputFile> Create(const std::string& path, bool force, mode_t mode = kOwnerOnly);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::string& path() const { return path_; }
  // Where the bytes go until Commit; another program may write there (FFmpeg does).
  const std::string& temporaryPath() const { return temp_; }
  int fd() const { return fd_; }

  Status Write(std::span<const uint8_t> data);
  // Changes the final name to `path`, which must lie in the same directory (a name learnt
  // from the file's own content), and whether Commit may replace what is there. Nothing is
  // checked until Commit.
  void Rename(std::string path, bool force) {
    path_ = std::move(path);
    force_ = force;
  }
  // Closes the file and moves it to its final name.
  Status Commit();

 private:
  OutputFile(std::string path, std::string temp, int fd, bool force)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd), force_(force) {}
  void discard();
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool force_ = false;
};

// Creates `path` with `mode` and writes `data`; an existing file is replaced only with `force`.
Status WriteOutput(const std::string& path, std::span<const uint8_t> data, bool force, mode_t mode);

// Writes the payload's data to `path`, owner-only (an existing file only with `force`), and
// gives the file the payload's modification time when it carries one.
Status WriteRecovered(const std::string& path, const container::Payload& payload, bool force);

// A fresh directory in the system's temporary folder, named PREFIX and a random string, removed
// with everything in it when the holder goes out of scope.
class TempDirectory {
 public:
  static Result<TempDirectory> Make(std::string_view prefix);
  TempDirectory(TempDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDirectory& operator=(TempDirectory&&) = delete;
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory();
  const std::string& path() const { return path_; }

 private:
  explicit TempDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace morvantile::app
