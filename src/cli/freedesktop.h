// Desktop integration for the current user under the freedesktop.org conventions: the
// shared-mime-info type of sealed containers, a desktop entry that opens them with the browser
// interface, and the program's icon, all below the user's data directory ($XDG_DATA_HOME,
// else ~/.local/share).
//
// `Register` also notes which directories and generated caches it brought into being, so that
// `Unregister` leaves the data directory exactly as it found it: it removes the three files,
// refreshes the caches, and takes away what was noted once nothing else uses it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/env.h"
#include "common/error.h"

namespace morvantile::cli::desktop {

inline constexpr std::string_view kMimeType = "application/x-morvantile";
inline constexpr std::string_view kDesktopId = "morvantile.desktop";

// The files `Register` writes, relative to the data directory.
inline constexpr std::string_view kMimePackagePath = "mime/packages/morvantile.xml";
inline constexpr std::string_view kDesktopEntryPath = "applications/morvantile.desktop";
inline constexpr std::string_view kIconPath = "icons/hicolor/scalable/apps/morvantile.svg";
// The note of what `Register` created besides those files.
inline constexpr std::string_view kRecordPath = "morvantile/desktop-integration";

// The user's data directory: $XDG_DATA_HOME when it holds an absolute path, else
// $HOME/.local/share. With `writable`, it must also exist as a directory this user may write.
Result<std::filesystem::path> DataHome(bool writable);

// The path of the running program, for the desktop entry.
Result<std::string> ProgramPath();

// One argument of an Exec key: quoted when it holds a reserved character, with "%" doubled and
// the escapes of a desktop-entry string applied.
std::string execArgument(std::string_view arg);

// The desktop entry that starts `program` (an absolute path). Fails for a path that a desktop
// entry cannot hold (a control character, invalid UTF-8).
Result<std::string> DesktopEntry(std::string_view program);

// The three commands. Each reports what it did, with full paths, on `out`; notices go to `err`.
Status Register(const std::filesystem::path& home, std::string_view program, Writer& out,
                Writer& err);
Status Unregister(const std::filesystem::path& home, Writer& out, Writer& err);
Status Report(const std::filesystem::path& home, std::string_view program, Writer& out);

}  // namespace morvantile::cli::desktop
