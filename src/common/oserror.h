// Texts for failed system calls, in the form "open PATH: no such file or directory".
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/error.h"

namespace morvantile {

inline std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

inline Error pathError(std::string_view op, std::string_view path, int err) {
  return Error::plain(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

}  // namespace morvantile
