// File-system helpers shared by every package: slash-separated path pieces, creating
// directories, and writing a whole file that must not replace another unless asked to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace morvantile {

// `a` and `b` joined with one separator and cleaned (`cleanPath` of common/text.h); an empty
// side is left out, and two empty sides give "".
std::string joinPath(std::string_view a, std::string_view b);

// Everything before the last element of `path`, cleaned; "." when there is no separator.
std::string dirPart(std::string_view path);

// The last element of a slash-separated path: trailing separators dropped, "." for an empty
// path, "/" for a path of separators only ("dir/notes.txt/" gives "notes.txt"). The result
// views `path` (or a literal).
std::string_view baseName(std::string_view path);

// Creates `dir` and any missing parents with permission bits `mode` (before the umask); an
// existing directory is fine, anything else in the way fails with "mkdir <path>: not a
// directory". Each directory this call made itself is appended to `created` (when given),
// parents first, so that the caller can treat those and leave what was there alone.
Status makeDirectories(const std::string& dir, mode_t mode,
                       std::vector<std::string>* created = nullptr);

// How `writeFile` treats what is already at the path, and the mode of the file.
struct WriteMode {
  // Replace an existing file (truncating it); otherwise an existing path fails with
  // "<path> already exists; pass -force to overwrite it" and is left untouched.
  bool force = false;
  // The permission bits of a new file (before the umask).
  mode_t mode = 0600;
  // Give the file exactly `mode`, whether new or replaced, before any byte goes in.
  bool exactMode = false;
};

// Writes all of `data` to `path`. Failures read "<op> <path>: <description>" (pathError).
Status writeFile(const std::string& path, std::span<const uint8_t> data, const WriteMode& how);

}  // namespace morvantile
