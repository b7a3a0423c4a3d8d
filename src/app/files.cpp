#include "app/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <type_traits>
#include <utility>

#include "common/oserror.h"
#include "common/units.h"

namespace morvantile::app {
namespace {

// The whole file. The buffer is sized from the file's reported size plus one byte, so a
// regular file is read without any growth; files that report no size (pipes, /proc) grow the
// buffer, each old buffer wiped on replacement when it holds a secret. More than `limit`
// bytes fail with ErrFileTooLarge.
template <typename Buffer>
Result<Buffer> readWhole(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(pathError("stat", path, err));
  }
  Buffer bytes(std::min(static_cast<size_t>(std::max<off_t>(st.st_size, 511)), limit) + 1);
  size_t have = 0;
  for (;;) {
    if (have > limit) {
      ::close(fd);
      return fail(ErrFileTooLarge);
    }
    if (have == bytes.size()) {
      Buffer bigger(std::min(bytes.size() * 2, limit + 1));
      std::copy_n(bytes.data(), have, bigger.data());
      bytes = std::move(bigger);
    }
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(pathError("read", path, err));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if constexpr (std::is_same_v<Buffer, SecretBytes>) {
    return SecretBytes(std::span<const uint8_t>(bytes.data(), have));
  } else {
    bytes.resize(have);
    return bytes;
  }
}

}  // namespace

Result<SecretBytes> ReadSecretFile(const std::string& path, size_t limit) {
  return readWhole<SecretBytes>(path, limit);
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path, size_t limit) {
  return readWhole<std::vector<uint8_t>>(path, limit);
}

Result<std::vector<uint8_t>> ReadInput(const std::string& path, int64_t ceiling) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(Error::plain(fmt::format("{} is a directory", path)));
  auto aboveCeiling = [&](int64_t size) {
    return Error::plain(fmt::format("{} is {}, above the {} ceiling this build reads into memory",
                                    path, humanBytes(size), humanBytes(ceiling)));
  };
  if (st.st_size > ceiling) return fail(aboveCeiling(st.st_size));
  // A pipe or device reports no size: the ceiling bounds what is read from it too.
  auto data = ReadWholeFile(path, static_cast<size_t>(ceiling));
  if (!data && Is(data.error(), ErrFileTooLarge)) return fail(aboveCeiling(ceiling + 1));
  return data;
}

namespace {

Error alreadyExists(const std::string& path) {
  return Error::plain(fmt::format("{} already exists; pass -force to overwrite it", path));
}

}  // namespace

Result<OutputFile> OutputFile::Create(const std::string& path, bool force, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(pathError("open", path, EISDIR));
    if (!force) return fail(alreadyExists(path));
  }
  // The temporary name keeps the final extension, which tells FFmpeg the container format.
  std::string_view name = path;
  std::string dir;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    dir = std::string(name.substr(0, slash + 1));
    name.remove_prefix(slash + 1);
  }
  std::string_view extension;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
    extension = name.substr(dot);
  std::string temp = dir + "." + std::string(name.substr(0, name.size() - extension.size())) +
                     ".morvantile-XXXXXX" + std::string(extension);
  int fd = ::mkostemps(temp.data(), static_cast<int>(extension.size()), O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  if (mode != kOwnerOnly) {
    // Other modes are asked for outputs that hold nothing secret: they follow the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (mode != kOwnerOnly && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(pathError("chmod", path, err));
  }
  return OutputFile(path, std::move(temp), fd, force);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      force_(other.force_) {}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status OutputFile::Write(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("write", path_, errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Status OutputFile::Commit() {
  if (temp_.empty()) return fail(Error::plain(fmt::format("{}: output already finished", path_)));
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    int err = errno;
    discard();
    return fail(pathError("close", path_, err));
  }
  int moved = force_
                  ? ::rename(temp_.c_str(), path_.c_str())
                  : ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && !force_ && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without the no-replace rename: a hard link cannot replace either.
    moved = ::link(temp_.c_str(), path_.c_str());
    if (moved == 0) ::unlink(temp_.c_str());
  }
  if (moved != 0) {
    int err = errno;
    discard();
    if (err == EEXIST) return fail(alreadyExists(path_));
    return fail(pathError("rename", path_, err));
  }
  temp_.clear();
  return {};
}

Status WriteOutput(const std::string& path, std::span<const uint8_t> data, bool force,
                   mode_t mode) {
  auto out = OutputFile::Create(path, force, mode);
  if (!out) return fail(out.error());
  if (auto st = out->Write(data); !st) return st;
  return out->Commit();
}

Status WriteRecovered(const std::string& path, const container::Payload& payload, bool force) {
  auto out = OutputFile::Create(path, force, kOwnerOnly);
  if (!out) return fail(out.error());
  if (auto st = out->Write(payload.Data); !st) return st;
  if (payload.ModTime != container::kZeroTime) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(payload.ModTime.time_since_epoch().count());
    times[0].tv_nsec = 0;
    times[1] = times[0];
    (void)::futimens(out->fd(), times);  // a failure leaves the time of writing
  }
  return out->Commit();
}

Result<TempDirectory> TempDirectory::Make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(pathError("mkdtemp", pattern, errno));
  return TempDirectory(std::move(pattern));
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace morvantile::app
