// The gui command, run as the real program: its lines, its address and token, the browser
// opener it starts and reaps, the start by double-click, and its end on a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "client.h"
#include "support/support.h"

// Program copies environ into the child's environment, with Options::env entries replacing those
// of the same name.
extern char** environ;

namespace morvantile::webui::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program running in the background, its standard output to a file, stopped by SIGTERM.
class Program {
 public:
  struct Options {
    std::vector<std::string> env;  // NAME=value entries replacing or adding to this process's
    bool newSession = false;       // no controlling terminal
  };

  // Starts the binary with args after its path. Each inherited NAME=value is kept unless an
  // Options::env entry has the same name, so {"PATH=/x"} replaces PATH, and the option entries are
  // appended after. Standard input is /dev/null, output goes to out, and errors go to out plus
  // ".err". With newSession the child starts its own session, so it has no controlling terminal.
  Program(const std::vector<std::string>& args, const fs::path& out, const Options& options)
      : out_(out) {
    std::vector<std::string> argv = {morvantile::testing::binaryPath().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& o : options.env) replaced |= o.substr(0, o.find('=')) == name;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.newSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // These char* arrays point into argv and env, which stay alive until posix_spawn returns.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // On failure pid_ becomes -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A program not yet waited for, as when a failed ASSERT returns early, is killed and reaped, so
  // no test leaves it running or as a zombie.
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Standard output once it holds `count` lines (or what it holds after a minute).
  std::vector<std::string> lines(size_t count) {
    // Rereads the whole file every 20 ms as the program appends to it. Returns once there are at
    // least count lines, or whatever is there after 60 seconds, so callers check the size.
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      out.clear();
      std::ifstream in(out_);
      for (std::string line; std::getline(in, line);) out.push_back(line);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(20ms);
    }
    return out;
  }

  // The states of this program's children ("R", "S", "Z", ...).
  std::vector<std::string> childStates() const {
    // An ended child not yet reaped still appears with state "Z"; one that has been reaped
    // disappears.
    std::vector<std::string> states;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The last ')' ends the command name even if the name holds one; state and parent pid start
      // two characters later.
      size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == std::to_string(pid_)) states.push_back(state);
    }
    return states;
  }

  // Sends SIGTERM and waits; the wait status.
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait();
  }
  // Waits for the program to end; the wait status.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // reaped_ stops the destructor from killing and waiting a second time.
    reaped_ = true;
    return status;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Address {
  uint16_t port = 0;
  std::string token;
};

// Port and token of "  http://127.0.0.1:PORT/?token=TOKEN".
std::optional<Address> parseAddress(const std::string& text) {
  std::smatch m;
  // regex_search finds the address anywhere in the text, so the printed line's leading spaces and
  // the recorded arguments' trailing newline are allowed; the token must be exactly 32 lowercase
  // hex digits.
  if (!std::regex_search(text, m,
                         std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{32}))")))
    return std::nullopt;
  return Address{static_cast<uint16_t>(std::stoi(m[1])), m[2]};
}

// Carries the token only in the query string, with no token header, the way a browser opens the
// printed address; a missing reply gives status 0.
Reply fetchPage(const Address& a) {
  Connection c(a.port);
  Request r;
  r.target = "/?token=" + a.token;
  r.host = "127.0.0.1:" + std::to_string(a.port);
  EXPECT_TRUE(c.send(serialize(r)));
  return c.receive().value_or(Reply{});
}

void expectEndedBySigterm(int status) {
  EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
  // WTERMSIG is read only when WIFSIGNALED holds, since it means nothing for a normal exit.
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
  }
}

TEST(GuiCommand, NoBrowserPrintsFourLinesAndServes) {
  morvantile::testing::TempDir tmp;
  std::vector<Address> seen;
  // Two runs, so that each start can be shown to choose a new port and a new token.
  for (int run = 0; run < 2; ++run) {
    const fs::path out = tmp / ("out" + std::to_string(run));
    Program gui({"gui", "-no-browser"}, out, {});
    auto lines = gui.lines(5);
    // The error output is shown if the program printed fewer than five lines within the minute.
    ASSERT_EQ(lines.size(), 5u) << morvantile::testing::readText(out.string() + ".err");
    auto address = parseAddress(lines[4]);
    ASSERT_TRUE(address) << lines[4];
    EXPECT_EQ(lines[0], "Morvantile interface on 127.0.0.1:" + std::to_string(address->port));
    EXPECT_EQ(lines[1], "  Loopback only, not reachable from the network.");
    EXPECT_EQ(lines[2], "  Stop it with Ctrl-C.");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4],
              "  http://127.0.0.1:" + std::to_string(address->port) + "/?token=" + address->token);

    Reply page = fetchPage(*address);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(address->token), std::string::npos);
    EXPECT_NE(page.body.find("0.7.0"), std::string::npos);
    // With -no-browser the program must have no child process at all.
    EXPECT_TRUE(gui.childStates().empty()) << "no other program is started";
    expectEndedBySigterm(gui.terminate());
    // Each line is followed by a newline, so the file size is the line count plus the sum of the
    // line lengths. Anything printed beyond those five lines, including after SIGTERM, makes the
    // file longer.
    EXPECT_EQ(
        morvantile::testing::readText(out).size(), lines.size() +
                                                       [&] {
                                                         size_t n = 0;
                                                         for (const auto& l : lines) n += l.size();
                                                         return n;
                                                       }())
        << "nothing more is printed";
    seen.push_back(*address);
  }
  EXPECT_NE(seen[0].port, seen[1].port);
  EXPECT_NE(seen[0].token, seen[1].token);
}

// A stand-in for the desktop's opener that records its arguments.
fs::path standInOpener(const fs::path& dir) {
  // Writes an xdg-open script that prints each argument on its own line into opened.tmp, then
  // renames that file to opened. The file therefore appears only when complete, and waitForFile
  // never reads a partial write.
  morvantile::testing::writeScript(dir / "bin" / "xdg-open",
                                   "printf '%s\\n' \"$@\" > '" + (dir / "opened").string() +
                                       ".tmp'\nmv '" + (dir / "opened").string() + ".tmp' '" +
                                       (dir / "opened").string() + "'");
  return dir / "opened";
}

std::string pathWith(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  // dir goes first so the script is found before any other xdg-open; with PATH unset,
  // /usr/bin:/bin follows instead.
  return "PATH=" + dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// Polls every 20 ms for up to 60 seconds; on timeout it returns an empty string, which
// parseAddress then rejects.
std::string waitForFile(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return fs::exists(file) ? morvantile::testing::readText(file) : std::string();
}

// The opener is started with the address and reaped: no zombie is left.
void expectOpenerReaped(Program& gui) {
  // Waits up to 10 seconds, since the opener must run, exit and be reaped before no child is
  // listed.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gui.childStates().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // The message reads the children again and adds "(zombie)" when the first one left is in state
  // Z.
  EXPECT_TRUE(gui.childStates().empty())
      << "children left: " << gui.childStates().size()
      << (gui.childStates().empty() || gui.childStates()[0] != "Z" ? "" : " (zombie)");
}

TEST(GuiCommand, OpensTheBrowserAndLeavesNoZombie) {
  morvantile::testing::TempDir tmp;
  const fs::path opened = standInOpener(tmp.path());
  // The env list holds only the PATH entry, and newSession stays false.
  Program gui({"gui"}, tmp / "out", {{pathWith(tmp / "bin")}});
  auto lines = gui.lines(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[0].starts_with("Morvantile interface on 127.0.0.1:"));
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "  Opening your browser. If nothing happens, run with -no-browser");
  EXPECT_EQ(lines[5], "  to print the address.");
  const std::string args = waitForFile(opened);
  auto address = parseAddress(args);
  ASSERT_TRUE(address) << args;
  // The script writes one line per argument, so this exact text means the opener got the address
  // as its only argument.
  EXPECT_EQ(args, "http://127.0.0.1:" + std::to_string(address->port) +
                      "/?token=" + address->token + "\n");
  EXPECT_EQ(lines[0], "Morvantile interface on 127.0.0.1:" + std::to_string(address->port));
  expectOpenerReaped(gui);
  EXPECT_EQ(fetchPage(*address).status, 200);
  expectEndedBySigterm(gui.terminate());
}

// Started from a file manager — no terminal, no controlling terminal, a graphical session —
// the program without arguments opens the interface.
TEST(GuiCommand, DoubleClickStartsTheInterface) {
  morvantile::testing::TempDir tmp;
  const fs::path opened = standInOpener(tmp.path());
  // No arguments, its own session with no controlling terminal, DISPLAY set, and output to a file
  // rather than a terminal.
  Program gui({}, tmp / "out", {{pathWith(tmp / "bin"), "DISPLAY=:0"}, true});
  // Four introductory lines precede the six lines of the gui command, so lines[4] and lines[8] are
  // the first and fifth of those.
  auto lines = gui.lines(10);
  ASSERT_EQ(lines.size(), 10u) << morvantile::testing::readText(tmp / "out.err");
  EXPECT_EQ(lines[0], "Opening the Morvantile interface in your browser.");
  EXPECT_EQ(lines[1], "This window has to stay open while you use it.");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "For the command line instead, run: morvantile -help");
  EXPECT_TRUE(lines[4].starts_with("Morvantile interface on 127.0.0.1:"));
  EXPECT_EQ(lines[8], "  Opening your browser. If nothing happens, run with -no-browser");
  auto address = parseAddress(waitForFile(opened));
  ASSERT_TRUE(address);
  expectOpenerReaped(gui);
  EXPECT_EQ(fetchPage(*address).status, 200);
  expectEndedBySigterm(gui.terminate());

  // With a terminal's output, or without a graphical session, it prints the usage instead.
  auto plain = morvantile::testing::runProgram({morvantile::testing::binaryPath().string()}, "",
                                               {"DISPLAY=:0"});
  // This second run, through runProgram with DISPLAY set, must exit with status 2.
  EXPECT_EQ(plain.status, 2);
}

// An interruption while FFmpeg encodes for a request: FFmpeg is killed, the temporary files
// are removed, and the program ends by the signal.
TEST(GuiCommand, InterruptionStopsWhatRequestsRun) {
  morvantile::testing::TempDir tmp;
  fs::create_directories(tmp / "tmp");
  // TMPDIR points at an empty directory of the test, so leftovers can see the temporary files the
  // program makes and whether they get removed.
  Program gui({"gui", "-no-browser"}, tmp / "out", {{"TMPDIR=" + (tmp / "tmp").string()}});
  auto lines = gui.lines(5);
  ASSERT_EQ(lines.size(), 5u);
  auto address = parseAddress(lines[4]);
  ASSERT_TRUE(address);
  const std::string host = "127.0.0.1:" + std::to_string(address->port);

  Connection keys(address->port);
  // Request is built in aggregate order: method, target, host, headers, body, close.
  ASSERT_TRUE(keys.send(serialize(
      Request{"POST", "/api/keygen", host, {{"X-Morvantile-Token", address->token}}, "", true})));
  auto keyReply = keys.receive();
  ASSERT_TRUE(keyReply);
  // The public key from the keygen reply addresses the encode request below.
  const std::string pub = nlohmann::json::parse(keyReply->body)["public"];

  std::string contents(60000, '\0');
  // 60000 bytes computed from each index, so the contents vary from byte to byte instead of
  // repeating one value.
  for (size_t i = 0; i < contents.size(); ++i)
    contents[i] = static_cast<char>((i * 2654435761u) >> 13);
  Multipart form;
  form.field("to", pub).field("profile", "social").file("file", "big.bin", contents);
  // This connection's reply is never read; the request only has to keep an FFmpeg running when the
  // signal arrives.
  Connection encode(address->port);
  ASSERT_TRUE(encode.send(serialize(
      Request{"POST",
              "/api/encode",
              host,
              {{"X-Morvantile-Token", address->token}, {"Content-Type", form.contentType()}},
              form.body(),
              true})));
  // The FFmpeg the server started for the request.
  int ffmpeg = -1;
  // Scans /proc every 20 ms, for up to 120 seconds, for a process named ffmpeg whose parent is the
  // program.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (ffmpeg < 0 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      if (text.find("(ffmpeg) ") == std::string::npos) continue;
      std::istringstream rest(text.substr(text.rfind(')') + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == std::to_string(gui.pid())) ffmpeg = std::stoi(name);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(ffmpeg, 0);
  // Temporary files must exist while encoding, so the emptiness check after the signal shows they
  // were removed.
  EXPECT_FALSE(leftovers((tmp / "tmp").string()).empty());

  ::kill(gui.pid(), SIGINT);
  // wait reaps the program and marks it, so the destructor leaves it alone.
  int status = gui.wait();
  EXPECT_TRUE(WIFSIGNALED(status));
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGINT);
  }
  // The pid counts as FFmpeg only while its stat still names ffmpeg, so a pid reused by another
  // process passes.
  EXPECT_FALSE(
      fs::exists("/proc/" + std::to_string(ffmpeg) + "/stat") &&
      morvantile::testing::readText("/proc/" + std::to_string(ffmpeg) + "/stat").find("(ffmpeg)") !=
          std::string::npos)
      << "FFmpeg outlived the interface";
  EXPECT_TRUE(leftovers((tmp / "tmp").string()).empty());
}

}  // namespace
}  // namespace morvantile::webui::testing
