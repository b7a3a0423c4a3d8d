#include "tools/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace morvantile::tools {
namespace {

// Data pipes are widened when the system allows it, so that each transfer moves more bytes
// per wake-up of the other side and a program can run a few pictures ahead of this process:
// 8 MiB where permitted (a privileged process), else 1 MiB (the usual limit for others).
constexpr int kDataPipeSizes[] = {8 << 20, 1 << 20};

void widenPipe(int fd) {
  for (int size : kDataPipeSizes) {
    if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}
constexpr size_t kStderrChunk = 64 * 1024;

void closeFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor pair closed on scope exit unless released.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    closeFd(read);
    closeFd(write);
  }
};

// A failure to make pipes, told apart from a failure to start the program.
std::unexpected<Error> pipeFailure(std::string_view op, int err) {
  return fail(Error::wrapping(systemError(op, err).text(), Error(ErrPipeSetup)));
}

Status makePipe(Pipe& p) {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return pipeFailure("pipe", errno);
  p.read = fds[0];
  p.write = fds[1];
  return {};
}

void appendLimited(std::string& out, const char* data, size_t n, size_t limit) {
  out.append(data, n);
  if (limit != 0 && out.size() > 2 * limit) out.erase(0, out.size() - limit);
}

// Reads standard error until its end, or, once the child has been reaped (stopFd readable),
// takes what is already in the pipe and stops: a grandchild that still holds the pipe open
// must not keep the caller waiting.
void collectStderr(int fd, int stopFd, std::string& out, size_t limit) {
  std::string buffer(kStderrChunk, '\0');
  std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stopFd, POLLIN, 0}};
  bool stopping = false;
  while (true) {
    if (!stopping) {
      int rc = ::poll(fds.data(), fds.size(), -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        if ((fds[1].revents & POLLIN) == 0) continue;
        stopping = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      appendLimited(out, buffer.data(), static_cast<size_t>(n), limit);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end, EAGAIN while stopping, or an error
  }
  if (limit != 0 && out.size() > limit) out.erase(0, out.size() - limit);
}

}  // namespace

std::vector<std::string> environmentWithout(std::span<const std::string> drop) {
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) kept.emplace_back(text);
  }
  return kept;
}

Error Exit::error() const {
  if (signal != 0) {
    const char* name = ::strsignal(signal);
    std::string text =
        "signal: " + lowerInitial(name != nullptr ? name : fmt::format("{}", signal));
    if (coreDumped) text += " (core dumped)";
    return Error::plain(std::move(text));
  }
  return Error::plain(fmt::format("exit status {}", code));
}

// What the cancellation callback needs; shared with it so that it may outlive the Process.
struct KillSwitch {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;

  void kill() {
    std::lock_guard lock(mu);
    // Until reaped the pid cannot be reused (a zombie still holds it), so this never hits
    // an unrelated process.
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }
};

struct Process::Impl {
  std::shared_ptr<KillSwitch> killSwitch = std::make_shared<KillSwitch>();
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  int stopFd = -1;
  std::string stderrText;
  std::thread collector;
  CancelToken::Registration registration;
  std::optional<Exit> exit;

  ~Impl() {
    if (killSwitch->pid > 0 && !exit) {
      killSwitch->kill();
      waitForChild();
    }
    closeFd(stdinFd);
    closeFd(stdoutFd);
    closeFd(stderrFd);
    closeFd(stopFd);
  }

  const Exit& waitForChild() {
    if (exit) return *exit;
    closeFd(stdinFd);
    closeFd(stdoutFd);
    const pid_t pid = killSwitch->pid;
    // Wait without reaping first, so that `kill` stays safe until the pid is released.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    pid_t reaped = -1;
    {
      std::lock_guard lock(killSwitch->mu);
      killSwitch->reaped = true;
      while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
    }
    registration = CancelToken::Registration();
    uint64_t one = 1;
    if (::write(stopFd, &one, sizeof one) < 0) {
      // The collector then stops at the end of the pipe instead.
    }
    if (collector.joinable()) collector.join();
    closeFd(stderrFd);
    Exit result;
    if (reaped == pid) {
      if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.coreDumped = WCOREDUMP(status);
      }
    }
    exit = result;
    return *exit;
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<Process> Process::start(const CancelToken& token, const Command& command) {
  IgnoreSigpipe();
  if (auto live = token.check(); !live) return fail(live.error());

  Pipe in, out, err;
  if (command.pipeStdin) {
    if (auto made = makePipe(in); !made) return fail(made.error());
    widenPipe(in.write);
  }
  if (command.pipeStdout) {
    if (auto made = makePipe(out); !made) return fail(made.error());
    widenPipe(out.read);
  }
  if (auto made = makePipe(err); !made) return fail(made.error());
  int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) return pipeFailure("eventfd", errno);

  auto impl = std::make_unique<Impl>();
  impl->stopFd = stopFd;

  std::vector<std::string> storage;
  storage.reserve(command.args.size() + 1);
  storage.push_back(command.path);
  storage.insert(storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The environment: this process's own, unless some variables are to be left out.
  std::vector<std::string> envStorage;
  std::vector<char*> envp;
  char** childEnv = environ;
  if (!command.dropEnv.empty()) {
    envStorage = environmentWithout(command.dropEnv);
    envp.reserve(envStorage.size() + 1);
    for (auto& entry : envStorage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    childEnv = envp.data();
  }

  // The child reports a failed exec through this pipe; a successful exec closes it.
  Pipe report;
  if (auto made = makePipe(report); !made) return fail(made.error());

  // Everything the child uses is prepared above: between fork and exec it only makes system
  // calls, as a child of a threaded process must.
  const pid_t parent = ::getpid();
  const int inFd = command.pipeStdin ? in.read : -1;
  const int outFd = command.pipeStdout ? out.write : -1;
  const int errFd = err.write;
  const int reportFd = report.write;
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();
  const char* path = command.path.c_str();
  pid_t pid = ::fork();
  if (pid < 0) return fail(systemError(fmt::format("fork/exec {}", command.path), errno));
  if (pid == 0) {
    // A backstop for a parent that dies without killing its children: the kernel kills them.
    // (It fires when the thread that started the child ends, and children never outlive the
    // call that started them.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    auto childFail = [reportFd](int code) {
      (void)!::write(reportFd, &code, sizeof code);
      ::_exit(127);
    };
    int stdinSource = inFd >= 0 ? inFd : ::open("/dev/null", O_RDONLY);
    int stdoutSink = outFd >= 0 ? outFd : ::open("/dev/null", O_WRONLY);
    if (stdinSource < 0 || stdoutSink < 0) childFail(errno);
    if (::dup2(stdinSource, 0) < 0 || ::dup2(stdoutSink, 1) < 0 || ::dup2(errFd, 2) < 0)
      childFail(errno);
    if (dir != nullptr && ::chdir(dir) != 0) childFail(errno);
    // Every other descriptor, the report pipe included, closes at exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(path, argv.data(), childEnv);
    childFail(errno);
  }
  closeFd(report.write);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(systemError(fmt::format("fork/exec {}", command.path), code));
  }

  impl->killSwitch->pid = pid;
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  impl->stdinFd = std::exchange(in.write, -1);
  impl->stdoutFd = std::exchange(out.read, -1);
  impl->stderrFd = std::exchange(err.read, -1);
  impl->collector = std::thread(collectStderr, impl->stderrFd, impl->stopFd,
                                std::ref(impl->stderrText), command.stderrLimit);
  impl->registration = token.onCancel([killSwitch = impl->killSwitch] { killSwitch->kill(); });
  return Process(std::move(impl));
}

pid_t Process::pid() const {
  return impl_->killSwitch->pid;
}

Status Process::write(std::span<const uint8_t> bytes) {
  if (impl_->stdinFd < 0) return fail(systemError("write", EBADF));
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->stdinFd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

void Process::closeStdin() {
  closeFd(impl_->stdinFd);
}

Result<size_t> Process::read(std::span<uint8_t> into) {
  if (impl_->stdoutFd < 0) return fail(systemError("read", EBADF));
  while (true) {
    ssize_t n = ::read(impl_->stdoutFd, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(systemError("read", errno));
  }
}

void Process::kill() {
  impl_->killSwitch->kill();
}

const Exit& Process::wait() {
  return impl_->waitForChild();
}

const std::string& Process::stderrText() const {
  return impl_->stderrText;
}

Result<Output> run(const CancelToken& token, const Command& command) {
  auto started = Process::start(token, command);
  if (!started) return fail(started.error());
  Process& process = *started;
  process.closeStdin();
  Output output;
  if (command.pipeStdout) {
    std::string buffer(64 * 1024, '\0');
    while (true) {
      auto n = process.read(std::span(reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
      if (!n || *n == 0) break;
      output.out.append(buffer.data(), *n);
    }
  }
  output.exit = process.wait();
  output.err = process.stderrText();
  return output;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

}  // namespace morvantile::tools
