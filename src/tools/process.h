// Starting outside programs (FFmpeg, ffprobe, yt-dlp) with an argument list and pipes.
//
// Programs are started with posix_spawn from an argument list, never through a shell. The
// child gets exactly three descriptors: standard input (a pipe from this process, or the null
// device), standard output (a pipe to this process, or the null device) and standard error (a
// pipe read by a collecting thread of this process). Every child is waited for: `wait`, or
// the destructor, which kills a child that is still running first. A cancelled token kills
// the child at once.
//
// SIGPIPE: the first start sets SIGPIPE to "ignored" for the whole process (unless a handler
// is installed already), so that writing to a child that died gives EPIPE instead of ending
// this process; children start with SIGPIPE at its default and an empty signal mask.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/oserror.h"
#include "tools/cancel.h"

namespace morvantile::tools {

// A start that failed while making the pipes, before any program ran. The error's text is the
// system call's ("pipe: too many open files"); this kind only tells it apart from a program
// that could not be started ("fork/exec <path>: ...", or the token's own error).
inline constexpr ErrorKind ErrPipeSetup{"tools: making the pipes"};

// Ignores SIGPIPE for the whole process, once, unless somebody already chose a disposition: a
// pipe or socket whose reader went away must give EPIPE, never end the process.
void IgnoreSigpipe();

struct Command {
  std::string path;               // the program; also its argument zero
  std::vector<std::string> args;  // the arguments after argument zero
  std::string dir;                // working directory of the child; empty: this process's
  bool pipeStdin = false;         // standard input from `Process::write`; else the null device
  bool pipeStdout = false;        // standard output to `Process::read`; else the null device
  // 0 keeps the whole standard error; otherwise only its last `stderrLimit` bytes are kept.
  size_t stderrLimit = 0;
  // Names of environment variables the child does not inherit (those a secret was read
  // from); every other variable of this process is passed on.
  std::vector<std::string> dropEnv;
};

// This process's environment without the variables named in `drop`, as "NAME=value" entries.
std::vector<std::string> environmentWithout(std::span<const std::string> drop);

// How a child ended.
struct Exit {
  int code = -1;   // exit status when it exited, -1 otherwise
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool coreDumped = false;
  bool success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed", "signal: segmentation fault (core dumped)".
  Error error() const;
};

class Process {
 public:
  // Fails with an error that is ErrPipeSetup when the pipes cannot be made; otherwise with
  // "fork/exec <path>: <description>", or the token's own error when it had ended already.
  static Result<Process> start(const CancelToken& token, const Command& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the child when it has not been waited for, then waits for it.
  ~Process();

  pid_t pid() const;

  // Writes all of `bytes` to the child's standard input, blocking while the pipe is full.
  // Fails with "write: broken pipe" once the child has gone.
  Status write(std::span<const uint8_t> bytes);
  // Closes the child's standard input so that it sees the end of its input. Idempotent.
  void closeStdin();
  // Reads up to `into.size()` bytes of the child's standard output; 0 at its end.
  Result<size_t> read(std::span<uint8_t> into);

  // Sends SIGKILL unless the child has been reaped already.
  void kill();
  // Closes both pipes of this side, waits for the child, reaps it, and finishes collecting
  // its standard error. Calling it again returns the same result.
  const Exit& wait();
  // The collected standard error; complete once `wait` has returned.
  const std::string& stderrText() const;

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A program run to completion: its exit, its whole standard output (when `pipeStdout`; else
// empty) and its standard error.
struct Output {
  Exit exit;
  std::string out;
  std::string err;
};

// Starts `command`, closes its standard input at once, collects its output and waits for it.
// Fails as `Process::start` does; a program that ran is a success whatever its exit.
Result<Output> run(const CancelToken& token, const Command& command);

}  // namespace morvantile::tools
