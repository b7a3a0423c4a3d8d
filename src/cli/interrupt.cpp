#include "cli/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/tty.h"

namespace morvantile::cli {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP};
// How long a cancelled command may take to clean up before the process ends anyway.
constexpr auto kCleanupGrace = std::chrono::seconds(10);

std::atomic<int> caught{0};

sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kWatched) sigaddset(&set, sig);
  return set;
}

[[noreturn]] void dieBy(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the process
}

}  // namespace

void watchInterruptions(tools::CancelToken token) {
  sigset_t set = watchedSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([token, set] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    caught.store(sig);
    if (restoreTerminal()) {
      // A hidden prompt holds nothing to clean up, and its read would not end by itself.
      (void)!::write(STDERR_FILENO, "\n", 1);
      dieBy(sig);
    }
    token.cancel();
    std::this_thread::sleep_for(kCleanupGrace);
    dieBy(sig);
  }).detach();
}

void endIfInterrupted() {
  if (int sig = caught.load(); sig != 0) dieBy(sig);
}

}  // namespace morvantile::cli
