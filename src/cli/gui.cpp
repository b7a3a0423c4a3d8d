// The gui command: the browser interface on the loopback interface, served until the process
// is interrupted.
#include <chrono>
#include <memory>
#include <thread>

#include "cli/cli.h"
#include "cli/desktop.h"
#include "webui/server.h"

namespace morvantile::cli {

Status runGUI(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "gui", kSynopsisGUI);
  bool noBrowser = false;
  fs.boolVar(noBrowser, "no-browser", false, "print the address instead of opening a browser");
  if (auto st = fs.parse(args); !st) return st;

  webui::Version = std::string(kVersion);
  auto made = webui::New();
  if (!made) return fail(made.error());
  std::shared_ptr<webui::Server> server = std::move(*made);

  Writer& out = *env.Stdout;
  print(out, "Morvantile interface on {}\n", server->Addr());
  out.write("  Loopback only, not reachable from the network.\n");
  out.write("  Stop it with Ctrl-C.\n");
  const std::string address = "http://" + server->Addr() + "/?token=" + server->Token();
  if (noBrowser) {
    print(out, "\n  {}\n", address);
  } else {
    webui::OpenBrowser(address);
    out.write("\n  Opening your browser. If nothing happens, run with -no-browser\n");
    out.write("  to print the address.\n");
  }

  // An interruption (Ctrl-C, SIGTERM, SIGHUP) closes the server; the process then ends by the
  // signal once the command has returned.
  Status served;
  {
    auto closing = env.Cancel.onCancel([server] { server->Close(); });
    served = server->Serve();
  }
  // The interruption's callback may hold the server a moment longer; the server ends here, on
  // this thread, so that whatever its requests still run (FFmpeg, yt-dlp) is cancelled and
  // waited for and their temporary files are removed before the process ends.
  while (server.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server.reset();
  if (served || Is(served.error(), webui::ErrServerClosed)) return {};
  return served;
}

}  // namespace morvantile::cli
