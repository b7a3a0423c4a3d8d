#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/cli.h"

namespace morvantile::cli {

// A file manager starts a program without any terminal: none of the standard streams is a
// terminal or a pipe, the process has no controlling terminal, and a graphical session is
// there to show a browser. A start from a shell, a script, a desktop entry that asks for a
// terminal, or a test fails at least one of these.
bool LaunchedByDoubleClick() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::isatty(fd)) return false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return false;
  }
  int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    ::close(tty);
    return false;
  }
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace morvantile::cli
