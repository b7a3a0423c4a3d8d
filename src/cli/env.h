// The process environment every command receives, and the byte streams it is made of.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "tools/cancel.h"

namespace morvantile::cli {

// A byte sink. Output to the user's streams is best effort: a failed write is not reported,
// as nothing sensible could be done about it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void write(std::string_view bytes) = 0;
  // The file descriptor the bytes go to, or -1 when they go to none (a text being built).
  virtual int fd() const { return -1; }
};

// A byte source. `read` returns how many bytes it stored, 0 only at the end of the input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Writes to a file descriptor, retrying short writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Reads from a file descriptor, retrying on interruption.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  int fd_;
};

// Collects everything written, for tests and for building texts.
class StringWriter final : public Writer {
 public:
  void write(std::string_view bytes) override { text_.append(bytes); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Serves a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A reader with a buffer in front of another one. Reading a line through it keeps what
// follows the line for the next read, so several questions can share one input.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(std::shared_ptr<Reader> source, size_t size = 4096)
      : source_(std::move(source)), buffer_(size) {}
  Result<size_t> read(std::span<uint8_t> out) override;
  // One line with its line feed (absent at the end of the input). Fails only when the source
  // failed, or when the input ended before any byte of the line.
  Result<std::string> readLine();
  size_t bufferSize() const { return buffer_.size(); }
  // What is buffered, or else one read of the source straight into `out`: nothing beyond
  // `out` is taken from the source, so what follows stays there for others to read.
  Result<size_t> readThrough(std::span<uint8_t> out);

 private:
  Status fill();

  std::shared_ptr<Reader> source_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads a passphrase typed after the prompt; the caller owns the bytes.
using PassphraseReader = std::function<Result<SecretBytes>(std::string_view prompt)>;

// The process environment handed to every command. Copies share the streams.
struct Env {
  std::shared_ptr<Writer> Stdout;
  std::shared_ptr<Writer> Stderr;
  std::shared_ptr<Reader> Stdin;    // may be absent
  PassphraseReader ReadPassphrase;  // may be absent
  // True when a person is known to be at the keyboard of a window that closes after the run.
  bool Interactive = false;
  // Cancelled when the process is asked to stop (Ctrl-C, SIGTERM, SIGHUP); never, in tests that
  // do not cancel it themselves.
  tools::CancelToken Cancel;
};

// The environment of the process entry: the standard streams, the terminal passphrase reader.
Env DefaultEnv();

// Formatted output to a writer.
template <typename... Args>
void print(Writer& w, fmt::format_string<Args...> format, Args&&... args) {
  w.write(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace morvantile::cli
