/*
 * Implements the streams and file helpers of io.h on POSIX descriptors. Reads and writes loop over
 * short transfers and EINTR, and failures become "op name: description" errors. AsyncSink writes
 * one caller buffer at a time on a background thread while the caller prepares the next; Submit
 * first waits for the previous job. PendingFile creates an unnamed file, or a hidden named one
 * where that is unsupported, and names it only on Commit; otherwise discard removes it.
 */
#include "common/io.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "common/files.h"

namespace morvantile {
namespace {

// A leading capital is lowered to read after "op path: " ("No such file" becomes "no such file"),
// unless the second letter is also a capital, as in an acronym.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// A name no other writer is likely to pick: ".NAME.XXXXXXXX.part" beside the final path.
std::string hiddenTempName(const std::string& finalPath) {
  // One generator per thread, seeded once, so concurrent callers share no state; each draw is
  // printed as 16 hex digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::filesystem::path p(finalPath);
  return (p.parent_path() / fmt::format(".{}.{:016x}.part", p.filename().string(), rng())).string();
}

// The descriptor's entry under /proc, through which linkat can give an unnamed file a name.
std::string procPath(int fd) {
  return fmt::format("/proc/self/fd/{}", fd);
}

// Writes go to the kernel in pieces of at most this size: single writes of several megabytes
// into the page cache were measured several times slower per byte than 1 MiB ones.
constexpr size_t kWritePiece = size_t{1} << 20;

}  // namespace

Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error::plain(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

// Only a Read of 0 ends early, so a count below into.size() means the source ended.
Result<size_t> ReadFull(ByteSource& in, std::span<uint8_t> into) {
  size_t filled = 0;
  while (filled < into.size()) {
    auto n = in.Read(into.subspan(filled));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

Result<uint64_t> Drain(ByteSource& in) {
  std::vector<uint8_t> scratch(64 * 1024);
  uint64_t total = 0;
  while (true) {
    auto n = in.Read(scratch);
    if (!n) return fail(n.error());
    if (*n == 0) return total;
    total += *n;
  }
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> FileSource::Read(std::span<uint8_t> into) {
  while (true) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(SystemError("read", name_, errno));
  }
}

Status FileSink::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // Pieces are capped at kWritePiece: a 3.5 MiB buffer goes out as three 1 MiB writes and one of
    // 0.5 MiB, or more if the kernel takes less.
    const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), kWritePiece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SystemError("write", name_, errno));
    }
    // A write accepting nothing would repeat without end; it is reported as EIO.
    if (n == 0) return fail(SystemError("write", name_, EIO));
    data = data.subspan(static_cast<size_t>(n));
    written_ += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t> SpanSource::Read(std::span<uint8_t> into) {
  const size_t n = std::min(into.size(), data_.size());
  std::copy_n(data_.begin(), n, into.begin());
  data_ = data_.subspan(n);
  return n;
}

Status VectorSink::Write(std::span<const uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return {};
}

// stop_ is set under the lock so the thread cannot miss it; a pending job is still written first,
// since loop returns only when nothing is pending.
AsyncSink::~AsyncSink() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AsyncSink::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    changed_.wait(lock, [&] { return pending_ || stop_; });
    if (!pending_) return;
    // The lock is dropped for the write so Wait is not blocked by I/O; job_ stays valid because
    // Submit waits for pending_ to clear before replacing it.
    const std::span<const uint8_t> data = job_;
    lock.unlock();
    auto st = out_.Write(data);
    lock.lock();
    // Only the first error is kept; every later Wait or Submit reports it.
    if (!st && !error_) error_ = st.error();
    pending_ = false;
    changed_.notify_all();
  }
}

Status AsyncSink::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !pending_; });
  if (error_) return fail(*error_);
  return {};
}

Status AsyncSink::Submit(std::span<const uint8_t> data) {
  if (auto st = Wait(); !st) return st;
  // The thread starts on the first Submit; if creation throws, thread_ stays unjoinable and every
  // write runs synchronously below.
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // No thread: every write happens here.
    }
  }
  if (!thread_.joinable()) {
    auto st = out_.Write(data);
    if (!st) error_ = st.error();
    return st;
  }
  {
    std::lock_guard lock(mu_);
    // Only the span is stored: the caller's buffer must stay alive until the next Wait or Submit
    // returns.
    job_ = data;
    pending_ = true;
  }
  changed_.notify_all();
  return {};
}

Status WriteAt(int fd, std::span<const uint8_t> data, uint64_t at, std::string_view name) {
  while (!data.empty()) {
    // pwrite leaves the descriptor's offset alone, so different ranges of one file can be written
    // independently.
    const ssize_t n =
        ::pwrite(fd, data.data(), std::min(data.size(), kWritePiece), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SystemError("write", name, errno));
    }
    if (n == 0) return fail(SystemError("write", name, EIO));
    data = data.subspan(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t> ReadAt(int fd, std::span<uint8_t> data, uint64_t at, std::string_view name) {
  size_t filled = 0;
  while (filled < data.size()) {
    const ssize_t n =
        ::pread(fd, data.data() + filled, data.size() - filled, static_cast<off_t>(at + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SystemError("read", name, errno));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return filled;
}

Result<UniqueFd> ScratchFile(const std::string& dir) {
  const std::string where = dir.empty() ? std::string(".") : dir;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  // File systems without unnamed files: a named one, unlinked at once.
  std::string pattern = (std::filesystem::path(where) / ".morvantile-scratch-XXXXXX").string();
  // mkostemp fills in the XXXXXX in place, so pattern holds the real name for the unlink.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail(SystemError("create scratch file in", where, errno));
  ::unlink(pattern.c_str());
  return UniqueFd(fd);
}

Result<PendingFile> PendingFile::Create(const std::string& finalPath, mode_t mode) {
  PendingFile file;
  file.finalPath_ = finalPath;
  const std::string dir = dirPart(finalPath);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    // These errno values are taken as no O_TMPFILE support here; any other error, such as a
    // missing directory, fails.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fail(SystemError("create", finalPath, errno));
    }
    // No unnamed files here: a hidden name beside the final one, removed unless committed.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      file.tempPath_ = hiddenTempName(finalPath);
      fd = ::open(file.tempPath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) return fail(SystemError("create", file.tempPath_, errno));
    }
    if (fd < 0) return fail(SystemError("create", file.tempPath_, EEXIST));
  }
  file.fd_ = UniqueFd(fd);
  // O_TMPFILE applies the umask like any creation; the mode asked for is what the file gets.
  if (::fchmod(fd, mode) != 0) return fail(SystemError("chmod", finalPath, errno));
  return file;
}

// The source is marked committed with no temp path, so its destructor neither unlinks the file nor
// closes the moved descriptor.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      finalPath_(std::move(other.finalPath_)),
      tempPath_(std::move(other.tempPath_)),
      committed_(other.committed_) {
  other.tempPath_.clear();
  other.committed_ = true;
}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::move(other.fd_);
    finalPath_ = std::move(other.finalPath_);
    tempPath_ = std::move(other.tempPath_);
    committed_ = other.committed_;
    other.tempPath_.clear();
    other.committed_ = true;
  }
  return *this;
}

PendingFile::~PendingFile() {
  discard();
}

// Only an uncommitted named temp file is unlinked; an unnamed one vanishes when fd_ closes.
void PendingFile::discard() noexcept {
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
  tempPath_.clear();
  fd_.reset();
}

Status PendingFile::CommitAs(const std::string& finalPath, bool replace) {
  if (committed_) return {};
  finalPath_ = finalPath;
  return Commit(replace);
}

Status PendingFile::Commit(bool replace) {
  if (committed_) return {};
  if (!tempPath_.empty()) {
    // rename replaces any existing file at finalPath_ in one step.
    if (replace) {
      if (::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        return fail(SystemError("rename", finalPath_, errno));
      }
    } else {
      // link refuses an existing name, where rename would replace it.
      if (::link(tempPath_.c_str(), finalPath_.c_str()) != 0) {
        return fail(SystemError("link", finalPath_, errno));
      }
      ::unlink(tempPath_.c_str());
    }
    tempPath_.clear();
    committed_ = true;
    return {};
  }
  const std::string self = procPath(fd_.get());
  if (!replace) {
    // AT_SYMLINK_FOLLOW makes linkat link the open file behind the /proc entry, not the entry
    // itself; an existing finalPath_ makes it fail.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, finalPath_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return fail(SystemError("link", finalPath_, errno));
    }
    committed_ = true;
    return {};
  }
  // An unnamed file cannot be renamed over another: it gets a hidden name first, which then
  // replaces the final one in a single step.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string hidden = hiddenTempName(finalPath_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) continue;
      return fail(SystemError("link", finalPath_, errno));
    }
    // If the rename fails, the hidden link is removed so no extra name is left beside the final
    // path.
    if (::rename(hidden.c_str(), finalPath_.c_str()) != 0) {
      const int err = errno;
      ::unlink(hidden.c_str());
      return fail(SystemError("rename", finalPath_, err));
    }
    committed_ = true;
    return {};
  }
  return fail(SystemError("link", finalPath_, EEXIST));
}

}  // namespace morvantile
