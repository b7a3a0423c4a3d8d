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

// Creates `path` with `mode` and writes `data`; an existing file is replaced only with `force`.
Status WriteOutput(const std::string& path, std::span<const uint8_t> data, bool force,
                   mode_t mode);

// Writes the payload's data to `path`, owner-only (an existing file only with `force`), and
// gives the file the payload's modification time when it carries one.
Status WriteRecovered(const std::string& path, const container::Payload& payload, bool force);

// The last element of a path: "notes.txt" for "dir/notes.txt/", "." for "", "/" for "///".
std::string LastElement(std::string_view path);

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
