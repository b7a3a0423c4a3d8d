/*
 * Dispatches the command line. Run handles the no-argument, -pause, help and version cases, then
 * matches the first argument against the fixed command table and runs its handler. The result
 * becomes the exit code: 0 for success, 1 for failure, 2 for usage or help. A ClosingPause armed
 * by -pause waits for Enter when Run returns, whichever way it returns.
 */
#include "cli/cli.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>

#include "cli/commands.h"
#include "cli/desktop.h"
#include "cli/profiles.h"
#include "cli/simulate.h"
#include "cli/video_commands.h"
#include "common/text.h"

namespace morvantile::cli {
namespace {

Status runVersion(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "version", "");
  if (auto st = fs.parse(args); !st) return st;
  print(*env.Stdout, "{}\n", kVersion);
  return {};
}

// The table order is the order usage lists the commands in; Run matches names exactly, in this
// order.
constexpr std::array<Command, 12> kCommands{{
    {"encode", "encrypt a file and carry it as video", runEncode},
    {"decode", "recover a file from a video", runDecode},
    {"keygen", "generate a hybrid X25519 + ML-KEM-768 identity", runKeygen},
    {"identity", "show the identity on this machine: its public half and fingerprint", runIdentity},
    {"seal", "encrypt a file into a .mrvt container, without the video step", runSeal},
    {"open", "decrypt a .mrvt container back to the original file", runOpen},
    {"estimate", "report the video cost of encoding a file, before encoding it", runEstimate},
    {"simulate", "measure which re-encoding qualities a profile survives", runSimulate},
    {"gui", "open the graphical interface in your browser", runGUI},
    {"shell", "add or remove the right-click and double-click integration (Windows)", runShell},
    {"profiles", "list the available channel profiles", runProfiles},
    {"version", "print the version", runVersion},
}};

// Runs the closing pause when the dispatcher leaves, whichever way it leaves.
class ClosingPause {
 public:
  ~ClosingPause() {
    // Pauses only if arm was called; an unarmed pause does nothing.
    if (env_ != nullptr) pauseBeforeClosing(*env_);
  }
  void arm(const Env& env) { env_ = &env; }

 private:
  const Env* env_ = nullptr;
};

}  // namespace

// Held in a std::function so it can be replaced; Run checks that it is non-empty before calling
// it.
std::function<bool()> launchedByDoubleClick = LaunchedByDoubleClick;

std::span<const Command> commands() {
  return kCommands;
}

void usage(Writer& w) {
  print(w, "morvantile {}\n\n", kVersion);
  w.write("Post-quantum encrypted containers, on their way to becoming video.\n");
  w.write("\nUsage:\n  morvantile <command> [flags]\n\nCommands:\n");
  size_t width = 0;
  // The longest name sets the padding for every row, e.g. with "identity" at eight letters, "seal"
  // gets four extra spaces.
  for (const Command& c : kCommands) width = std::max(width, c.name.size());
  for (const Command& c : kCommands) print(w, "  {:<{}}  {}\n", c.name, width, c.summary);
  w.write("\nRun 'morvantile <command> -h' for the flags of a command.\n");
  w.write("Add -version for the version, -help for this text.\n");
  w.write("\nencode, decode and simulate need FFmpeg on the system; nothing else does.\n");
}

// Prints any error with the plain "morvantile:" prefix and maps it to exit code 1.
int runOrFail(const Env& env, Handler handler, const Args& args) {
  if (auto st = handler(env, args); !st) {
    print(*env.Stderr, "morvantile: {}\n", st.error().text());
    return 1;
  }
  return 0;
}

void pauseBeforeClosing(const Env& env) {
  // With no input stream there is nothing to wait on, so no prompt is printed either.
  if (!env.Stdin) return;
  env.Stdout->write("\nPress Enter to close this window. ");
  // Exactly one byte: whatever follows belongs to whoever reads the input next.
  uint8_t byte = 0;
  // A BufferedReader is read through readThrough and any other reader through read; the result is
  // ignored either way.
  if (auto* buffered = dynamic_cast<BufferedReader*>(env.Stdin.get()); buffered != nullptr) {
    (void)buffered->readThrough(std::span<uint8_t>(&byte, 1));
  } else {
    (void)env.Stdin->read(std::span<uint8_t>(&byte, 1));
  }
}

int Run(Env env, const Args& argsIn) {
  if (argsIn.empty()) {
    // With no arguments, a start by double-click opens the GUI, while a start from a terminal
    // prints usage and exits 2.
    if (launchedByDoubleClick && launchedByDoubleClick()) {
      env.Stdout->write("Opening the Morvantile interface in your browser.\n");
      env.Stdout->write("This window has to stay open while you use it.\n");
      env.Stdout->write("\nFor the command line instead, run: morvantile -help\n");
      return runOrFail(env, runGUI, {});
    }
    usage(*env.Stderr);
    return 2;
  }

  Args args = argsIn;
  ClosingPause pause;
  if (args.front() == "-pause") {
    // A bare -pause returns before arm, so it exits 2 without pausing.
    if (args.size() == 1) {
      usage(*env.Stderr);
      return 2;
    }
    args.erase(args.begin());
    env.Interactive = true;
    pause.arm(env);
  }

  const std::string& first = args.front();
  if (first == "-h" || first == "-help" || first == "--help" || first == "help") {
    usage(*env.Stdout);
    return 0;
  }
  if (first == "-v" || first == "-version" || first == "--version") {
    print(*env.Stdout, "{}\n", kVersion);
    return 0;
  }

  for (const Command& c : kCommands) {
    if (c.name != first) continue;
    // The command name is dropped and the handler gets only its own arguments.
    Args rest(args.begin() + 1, args.end());
    Status st;
    try {
      st = c.run(env, rest);
    } catch (const std::bad_alloc&) {
      // Memory ran out somewhere below: the command fails like any other, its secrets already
      // wiped by the holders that were unwound.
      st = fail(Error::plain("out of memory"));
    }
    if (st) return 0;
    // A help request exits 2 without an error line.
    if (Is(st.error(), ErrHelp)) return 2;
    print(*env.Stderr, "morvantile {}: {}\n", c.name, st.error().text());
    return 1;
  }

  // An unknown name is quoted in the message and followed by the full usage on stderr.
  print(*env.Stderr, "morvantile: unknown command {}\n\n", quote(first));
  usage(*env.Stderr);
  return 2;
}

}  // namespace morvantile::cli
