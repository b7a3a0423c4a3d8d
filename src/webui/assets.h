// The page's files, built into the program: "assets/index.html", "assets/app.js" and
// "assets/app.css".
#pragma once

#include <optional>
#include <string_view>

namespace morvantile::webui {

// The embedded file at `path`, or nothing when the build holds no such file.
std::optional<std::string_view> embeddedFile(std::string_view path);

}  // namespace morvantile::webui
