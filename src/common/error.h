// Error values shared by every package.
//
// An error kind is a fixed value with a fixed text, recognised by identity (its address), for
// example `crypt::ErrMalformedHeader`. An `Error` has a text and may be a kind itself, or
// carry a detail after a kind ("<kind text>: <detail>"), or wrap another error as its cause.
// `Is` looks through any number of wrappings. Nothing is thrown across module boundaries:
// fallible functions return `Result<T>` (std::expected<T, Error>).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morvantile {

// A comparable error kind. Define each kind once, at namespace scope:
//   inline constexpr ErrorKind ErrMalformedHeader{"crypt: malformed header"};
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  // The kind itself, with the kind's text.
  Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}  // NOLINT: implicit on purpose

  // A kind with a detail: "<kind text>: <detail>".
  static Error detail(const ErrorKind& kind, std::string_view detail) {
    Error e(kind);
    e.text_.append(": ").append(detail);
    return e;
  }
  // A message that is not of a kind.
  static Error plain(std::string text) { return Error(std::move(text), nullptr, nullptr); }
  // "<prefix>: <cause text>", wrapping the cause so that `Is` still finds its kind.
  static Error wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text.append(": ").append(cause.text());
    return Error(std::move(text), nullptr, std::make_shared<Error>(cause));
  }
  // A complete text of the caller's making that wraps `cause` (for "%w" not at the end).
  static Error wrapping(std::string text, const Error& cause) {
    return Error(std::move(text), nullptr, std::make_shared<Error>(cause));
  }
  // A kind with a detail, also wrapping a cause: "<kind text>: <detail>".
  static Error detailWrapping(const ErrorKind& kind, std::string_view detail, const Error& cause) {
    Error e = Error::detail(kind, detail);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& text() const { return text_; }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  friend bool Is(const Error& err, const ErrorKind& kind) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
      if (e->kind_ == &kind) return true;
    }
    return false;
  }

 private:
  Error(std::string text, const ErrorKind* kind, std::shared_ptr<const Error> cause)
      : text_(std::move(text)), kind_(kind), cause_(std::move(cause)) {}

  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// The end of an input stream, returned by readers when nothing more will come (a closed
// standard input, an end of file before a line). Callers test for it with `Is`, never by text.
inline constexpr ErrorKind ErrEndOfInput{"EOF"};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error(kind));
}
inline std::unexpected<Error> fail(const ErrorKind& kind, std::string_view detail) {
  return std::unexpected<Error>(Error::detail(kind, detail));
}

}  // namespace morvantile
