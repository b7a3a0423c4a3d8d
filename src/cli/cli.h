// The command-line tool: the dispatcher, the command table, the usage text and the helpers
// every command shares.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "cli/env.h"
#include "cli/flags.h"
#include "common/error.h"

namespace morvantile::cli {

inline constexpr std::string_view kVersion = "0.7.0";

// A command handler: the environment and the arguments after the command's name.
using Handler = Status (*)(const Env& env, const Args& args);

struct Command {
  std::string_view name;
  std::string_view summary;
  Handler run;
};

// The twelve commands, in the order of the usage text.
std::span<const Command> commands();

// Runs one command line (without the program's name) and returns the exit status.
int Run(Env env, const Args& args);

// The global usage text.
void usage(Writer& w);

// Runs `handler` outside the table: "morvantile: <error>" and 1 on failure, else 0.
int runOrFail(const Env& env, Handler handler, const Args& args);

// "Press Enter to close this window." and one byte read, when there is an input to read.
void pauseBeforeClosing(const Env& env);

// Whether the desktop's file manager started the process. No desktop is recognised.
bool LaunchedByDoubleClick();
// The dispatcher asks through this hook; tests may replace it.
extern std::function<bool()> launchedByDoubleClick;

}  // namespace morvantile::cli
