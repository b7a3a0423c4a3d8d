// The terminal: reading a passphrase with echo off, and whether standard input is a terminal.
#pragma once

#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace morvantile::cli {

// One line typed on the terminal without echo; the prompt goes to the process's standard error.
// While echo is off, the signals that end the process restore the terminal first.
Result<SecretBytes> readPassphraseFromTerminal(std::string_view prompt);
// Gives the terminal back its echo when a hidden prompt has it switched off; false when none
// has. For the thread that handles interruptions.
bool restoreTerminal();
// Whether the process's standard input is a terminal; replaceable for tests.
extern std::function<bool()> stdinIsTerminal;

}  // namespace morvantile::cli
