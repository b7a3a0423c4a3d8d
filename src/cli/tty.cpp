#include "cli/tty.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "cli/env.h"

namespace morvantile::cli {

std::function<bool()> stdinIsTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };

// Terminal reading. While echo is off, the signals that end the process restore the
// terminal first, so an interrupted prompt never leaves the shell without echo.
namespace {

struct termios savedTerminal;
volatile sig_atomic_t terminalSaved = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndDie(int sig) {
  if (terminalSaved != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  const char newline = '\n';
  (void)!::write(STDERR_FILENO, &newline, 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off for its lifetime; restores the terminal and the signal dispositions on every exit.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndDie;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &action, &previous_[i]);
    }
    terminalSaved = 1;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    // TCSANOW keeps whatever was typed ahead.
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (terminalSaved == 0) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalSaved = 0;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return active_; }

 private:
  struct sigaction previous_[std::size(kRestoringSignals)]{};
  bool active_ = false;
};

// One line, byte by byte so nothing after it is consumed; a backspace removes a byte and a
// carriage return is ignored.
Result<SecretBytes> readHiddenLine() {
  SecretBytes line(4096);
  size_t have = 0;
  for (;;) {
    uint8_t byte = 0;
    ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::plain(std::strerror(errno)));
    }
    if (n == 0) {
      if (have > 0) break;
      return fail(ErrEndOfInput);
    }
    if (byte == '\n') break;
    if (byte == '\r') continue;
    if (byte == '\b') {
      if (have > 0) line[--have] = 0;
      continue;
    }
    if (have == line.size()) {
      SecretBytes bigger(line.size() * 2);
      std::copy_n(line.data(), have, bigger.data());
      line = std::move(bigger);
    }
    line[have++] = byte;
  }
  return SecretBytes(line.span().first(have));
}

}  // namespace

bool restoreTerminal() {
  if (terminalSaved == 0) return false;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  return true;
}

Result<SecretBytes> readPassphraseFromTerminal(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) != 1) {
    return fail(
        Error::plain("standard input is not a terminal; use -passphrase-file or -passphrase-env"));
  }
  FdWriter stderrWriter(STDERR_FILENO);
  Result<SecretBytes> line = fail(ErrEndOfInput);
  {
    // Echo goes off before the prompt shows, so nothing typed after the prompt is echoed.
    EchoOff echoOff;
    stderrWriter.write(prompt);
    line = readHiddenLine();
  }
  stderrWriter.write("\n");
  if (!line) return fail(Error::wrap("reading the passphrase", line.error()));
  return line;
}

}  // namespace morvantile::cli
