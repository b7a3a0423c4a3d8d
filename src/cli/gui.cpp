// The gui command: the browser interface on the loopback interface, served until the process
// is interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "cli/cli.h"
#include "cli/desktop.h"
#include "webui/server.h"

namespace morvantile::cli {
namespace {

// Interrupt, termination and hang-up are taken by a thread of the command while it serves:
// they close the server, whose end cancels what its requests still run (FFmpeg, yt-dlp) and
// removes their temporary files; then the process ends by the same signal, as it would have
// without the command's help.
class signalWatch {
 public:
  signalWatch() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    // Blocked before any thread is made, so that every thread inherits the mask and only
    // the watching thread takes these signals.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~signalWatch() {
    stop();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

  void start(webui::Server& server) {
    thread_ = std::thread([this, &server] {
      const timespec tick{0, 100'000'000};
      while (!stopping_.load()) {
        int sig = sigtimedwait(&set_, nullptr, &tick);
        if (sig > 0) {
          received_.store(sig);
          server.Close();
          return;
        }
      }
    });
  }
  void stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int received() const { return received_.load(); }

  // Ends the process by the signal that stopped the server.
  [[noreturn]] void endBySignal() const {
    const int sig = received_.load();
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
  }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace

Status runGUI(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "gui", kSynopsisGUI);
  bool noBrowser = false;
  fs.boolVar(noBrowser, "no-browser", false, "print the address instead of opening a browser");
  if (auto st = fs.parse(args); !st) return st;

  webui::Version = std::string(kVersion);
  signalWatch signals;
  auto server = webui::New();
  if (!server) return fail(server.error());

  Writer& out = *env.Stdout;
  print(out, "Morvantile interface on {}\n", (*server)->Addr());
  out.write("  Loopback only, not reachable from the network.\n");
  out.write("  Stop it with Ctrl-C.\n");
  const std::string address = "http://" + (*server)->Addr() + "/?token=" + (*server)->Token();
  if (noBrowser) {
    print(out, "\n  {}\n", address);
  } else {
    webui::OpenBrowser(address);
    out.write("\n  Opening your browser. If nothing happens, run with -no-browser\n");
    out.write("  to print the address.\n");
  }

  signals.start(**server);
  Status served = (*server)->Serve();
  signals.stop();
  // Stops the server: whatever its requests still run is cancelled and waited for.
  server->reset();
  if (signals.received() != 0) signals.endBySignal();
  if (served || Is(served.error(), webui::ErrServerClosed)) return {};
  return served;
}

}  // namespace morvantile::cli
