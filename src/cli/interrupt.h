// Ctrl-C, SIGTERM and SIGHUP while a command runs. The signal cancels the command's token, so
// that outside programs are killed and reaped and temporary files removed on the way out;
// once the command has returned, the process ends by the same signal, and its parent sees the
// conventional status. A prompt with echo off is left at once, the terminal restored first.
#pragma once

#include "tools/cancel.h"

namespace morvantile::cli {

// Blocks the three signals in the calling thread, and so in every thread started after it, and
// starts the thread that waits for them and cancels `token`. Call once, from the process entry,
// before any other thread starts. Outside programs start with no signal blocked.
void watchInterruptions(tools::CancelToken token);

// When a signal arrived, ends the process by it; otherwise returns. Call after the command.
void endIfInterrupted();

}  // namespace morvantile::cli
