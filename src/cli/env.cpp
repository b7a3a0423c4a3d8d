#include "cli/env.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/tty.h"

namespace morvantile::cli {

void FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Result<size_t> FdReader::read(std::span<uint8_t> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::plain(std::strerror(errno)));
  }
}

Result<size_t> StringReader::read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), text_.size() - pos_);
  std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  return n;
}

Status BufferedReader::fill() {
  start_ = 0;
  end_ = 0;
  auto n = source_->read(buffer_);
  if (!n) return fail(n.error());
  end_ = *n;
  return {};
}

Result<size_t> BufferedReader::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (start_ == end_) {
    // A large read gains nothing from the buffer.
    if (out.size() >= buffer_.size()) return source_->read(out);
    if (auto st = fill(); !st) return fail(st.error());
  }
  size_t n = std::min(out.size(), end_ - start_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(start_), n, out.begin());
  start_ += n;
  return n;
}

Result<size_t> BufferedReader::readThrough(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (start_ == end_) return source_->read(out);
  return read(out);
}

Result<std::string> BufferedReader::readLine() {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (auto st = fill(); !st) {
        if (line.empty()) return fail(st.error());
        return line;
      }
      if (end_ == 0) {
        if (line.empty()) return fail(ErrEndOfInput);
        return line;
      }
    }
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto nl = std::find(first, last, uint8_t{'\n'});
    if (nl != last) {
      line.append(first, nl + 1);
      start_ += static_cast<size_t>(nl + 1 - first);
      return line;
    }
    line.append(first, last);
    start_ = end_;
  }
}

Env DefaultEnv() {
  Env env;
  env.Stdout = std::make_shared<FdWriter>(STDOUT_FILENO);
  env.Stderr = std::make_shared<FdWriter>(STDERR_FILENO);
  env.Stdin = std::make_shared<BufferedReader>(std::make_shared<FdReader>(STDIN_FILENO));
  env.ReadPassphrase = readPassphraseFromTerminal;
  env.Interactive = false;
  return env;
}

}  // namespace morvantile::cli
