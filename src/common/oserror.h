// Texts for failed system calls, one rule for every package: the system's description with its
// first letter in lower case ("no such file or directory"), unless the description starts with
// an abbreviation ("RPC struct is bad" stays).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace morvantile {

// The description of `err` (an errno value) by the rule above.
std::string errnoText(int err);

// "<op>: <description>", e.g. "write: broken pipe".
Error systemError(std::string_view op, int err);

// "<op> <path>: <description>", e.g. "open notes.txt: no such file or directory".
Error pathError(std::string_view op, std::string_view path, int err);

// A text of outside origin (a signal name, a resolver message) with the same first-letter rule.
std::string lowerInitial(std::string text);

}  // namespace morvantile
