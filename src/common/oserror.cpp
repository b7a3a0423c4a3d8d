#include "common/oserror.h"

#include <fmt/format.h>

#include <cstring>

namespace morvantile {

std::string lowerInitial(std::string text) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!text.empty() && upper(text[0]) && !(text.size() > 1 && upper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string errnoText(int err) {
  // strerror_r's GNU form: the text may or may not be placed in the buffer.
  char buffer[256];
  return lowerInitial(::strerror_r(err, buffer, sizeof buffer));
}

Error systemError(std::string_view op, int err) {
  return Error::plain(fmt::format("{}: {}", op, errnoText(err)));
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::plain(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

}  // namespace morvantile
