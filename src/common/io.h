// Byte streams over files and memory, and output files that appear under their final name only
// once they are complete.
//
// The streaming seal, open, pack and unpack operations read from a ByteSource and write to a
// ByteSink, so that a whole file never has to be held in memory. None of these types is safe to
// share between threads; each belongs to one task at a time.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace morvantile {

// Bytes read in order. Read places at most into.size() bytes and returns how many; it returns 0
// only at the end of the stream (or for an empty `into`). After an error the source is spent.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(std::span<uint8_t> into) = 0;
};

// Bytes written in order. A failed Write leaves the sink in an unspecified state.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Reads until `into` is full or the source ends; returns the bytes placed.
Result<size_t> ReadFull(ByteSource& in, std::span<uint8_t> into);

// Reads and drops everything left in `in`; returns how many bytes that was.
Result<uint64_t> Drain(ByteSource& in);

// The text of a failed system call, "OP PATH: no such file or directory" (errno's text with a
// lower-case first letter).
Error SystemError(std::string_view op, std::string_view path, int err);

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Reads a file descriptor it does not own from its current position (EINTR is retried).
class FileSource final : public ByteSource {
 public:
  // `name` only appears in error texts.
  FileSource(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<size_t> Read(std::span<uint8_t> into) override;

 private:
  int fd_;
  std::string name_;
};

// Writes to a file descriptor it does not own, every byte or an error ("write NAME: ...";
// a full disk or a file-size limit shows as the system's own text).
class FileSink final : public ByteSink {
 public:
  FileSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status Write(std::span<const uint8_t> data) override;
  uint64_t Written() const { return written_; }

 private:
  int fd_;
  std::string name_;
  uint64_t written_ = 0;
};

// Reads bytes borrowed for the source's lifetime.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> into) override;

 private:
  std::span<const uint8_t> data_;
};

// Appends to a vector borrowed for the sink's lifetime.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
  Status Write(std::span<const uint8_t> data) override;

 private:
  std::vector<uint8_t>& out_;
};

// Writes to a sink from a thread of its own, one buffer at a time, so that its owner can prepare
// the next buffer meanwhile. Owned by one thread; the sink is only ever written from one thread
// at a time. When no thread can be started the writes happen in Submit itself.
class AsyncSink {
 public:
  explicit AsyncSink(ByteSink& out) : out_(out) {}
  ~AsyncSink();
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  // Waits for the write under way and returns its error if it failed; otherwise starts
  // writing `data`, which must stay untouched until the next Submit or Wait returns. After a
  // failure every call returns the same error.
  Status Submit(std::span<const uint8_t> data);
  // Waits for the write under way; the first error of any write.
  Status Wait();

 private:
  void loop();

  ByteSink& out_;
  std::thread thread_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  std::span<const uint8_t> job_;
  bool pending_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
};

// Writes all of `data` at offset `at` of `fd` (pwrite, EINTR retried).
Status WriteAt(int fd, std::span<const uint8_t> data, uint64_t at, std::string_view name);
// Reads up to data.size() bytes at offset `at`; fewer only at the end of the file.
Result<size_t> ReadAt(int fd, std::span<uint8_t> data, uint64_t at, std::string_view name);

// A file without a name in directory `dir`, readable and writable, gone when closed. Used for
// intermediate data (compressed bodies, bodies kept for a signature check); the directory
// should be on the file system the result is headed for, not on a memory-backed one.
Result<UniqueFd> ScratchFile(const std::string& dir);

// An output file that is written under no name (or a hidden temporary name where the file
// system cannot do that) in the directory of its final path, and takes that path only through
// Commit. Destroying it uncommitted removes every trace, so no partial output ever appears under
// the final name.
class PendingFile {
 public:
  // Creates the file with permissions `mode` beside `finalPath`.
  static Result<PendingFile> Create(const std::string& finalPath, mode_t mode);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::string& finalPath() const { return finalPath_; }

  // Gives the file its final name. Without `replace` an existing file is left alone and the
  // call fails with the system's error for it ("link PATH: file exists"); with `replace` it is
  // replaced atomically. After a failure the pending file is still there to retry or drop.
  Status Commit(bool replace);
  // The same under another name, decided late (a name read from the file's own content). It
  // must lie in the same directory, or at least on the same file system.
  Status CommitAs(const std::string& finalPath, bool replace);

 private:
  PendingFile() = default;
  void discard() noexcept;

  UniqueFd fd_;
  std::string finalPath_;
  std::string tempPath_;  // empty when the file has no name
  bool committed_ = false;
};

}  // namespace morvantile
