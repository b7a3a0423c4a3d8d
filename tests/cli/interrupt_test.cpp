// Ctrl-C, SIGTERM and SIGHUP sent to the real program in the middle of a real encode and of a
// download: the process ends by the signal, with no outside program left running, no temporary
// file or directory and no partial output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/workspace.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

// The program started in the workspace with its output collected in a file, and its pid.
pid_t startProgram(const Workspace& ws, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const fs::path& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::chdir(ws.work().c_str());
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    std::vector<std::string> full = {binaryPath().string()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (const char* inherited : {"PATH", "HOME"}) {
      bool given = false;
      for (const auto& e : env) given = given || e.starts_with(std::string(inherited) + "=");
      if (!given && ::getenv(inherited) != nullptr)
        envCopy.push_back(std::string(inherited) + "=" + ::getenv(inherited));
    }
    std::vector<char*> envp;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The children of `pid`, from every one of its threads.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) found.push_back(child);
  }
  return found;
}

bool alive(pid_t pid) {
  // A zombie of another parent counts as gone: it runs no more.
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

struct Case {
  const char* what;
  int signal;
  bool download;  // decode -url through a stand-in yt-dlp; else a real encode
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.what;
}

class InterruptTest : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptTest, EndsByTheSignalLeavingNothingBehind) {
  const Case& c = GetParam();
  Workspace ws;
  const fs::path tmp = ws.work().parent_path() / "tmp";
  fs::create_directories(tmp);
  std::vector<std::string> env = {"MORVANTILE_HOME=" + ws.home().string(), "MORVANTILE_IDENTITY=",
                                  "MRVT_TEST_PASSPHRASE=correct horse battery",
                                  "TMPDIR=" + tmp.string()};
  std::vector<std::string> args;
  const fs::path bin = ws.work().parent_path() / "bin";
  if (c.download) {
    // A download that starts writing and then takes its time.
    fs::create_directories(bin);
    std::ofstream(bin / "yt-dlp")
        << "#!/bin/sh\n"
           "for a; do case \"$prev\" in -o) out=\"$a\";; esac; prev=\"$a\"; done\n"
           "printf partial > \"$(dirname \"$out\")/video.part\"\n"
           "sleep 30\n";
    fs::permissions(bin / "yt-dlp", fs::perms(0755));
    env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    args = {"decode",
            "-url",
            "https://8.8.8.8/watch?v=1",
            "-out",
            "recovered.bin",
            "-passphrase-env",
            "MRVT_TEST_PASSPHRASE"};
  } else {
    // Enough incompressible bytes for a few seconds of encoding.
    std::mt19937 gen(7);
    std::string data(3 << 20, '\0');
    for (char& ch : data) ch = static_cast<char>(gen());
    ws.write("big.bin", data);
    args = {"encode",
            "-in",
            "big.bin",
            "-profile",
            "social",
            "-out",
            "big.mp4",
            "-passphrase-env",
            "MRVT_TEST_PASSPHRASE"};
    args.insert(args.end(), kCheapKdf.begin(), kCheapKdf.end());
  }
  const fs::path log = ws.work().parent_path() / "log.txt";
  pid_t pid = startProgram(ws, args, env, log);
  ASSERT_GT(pid, 0);

  // Wait for the outside program to be at work.
  std::vector<pid_t> children;
  for (int i = 0; i < 300 && children.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    children = childrenOf(pid);
  }
  ASSERT_FALSE(children.empty()) << c.what << ": no child started\n" << readText(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  children = childrenOf(pid);
  ASSERT_EQ(::kill(pid, c.signal), 0);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << c.what << ": status " << status << "\n" << readText(log);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), c.signal) << c.what;
  }
  // A killed parent's children are killed by the kernel; give it a moment.
  for (int i = 0; i < 20 && c.signal == SIGKILL; ++i) {
    bool any = false;
    for (pid_t child : children) any = any || alive(child);
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t child : children)
    EXPECT_FALSE(alive(child)) << c.what << ": child " << child << " left";
  if (c.signal == SIGKILL) return;  // nothing can clean up after it
  EXPECT_TRUE(leftovers(tmp).empty()) << c.what << ": " << ::testing::PrintToString(leftovers(tmp));
  std::vector<std::string> inWork = leftovers(ws.work());
  std::erase(inWork, "big.bin");
  EXPECT_TRUE(inWork.empty()) << c.what << ": " << ::testing::PrintToString(inWork);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptTest,
                         ::testing::Values(Case{"encode, SIGINT", SIGINT, false},
                                           Case{"encode, SIGTERM", SIGTERM, false},
                                           Case{"encode, SIGHUP", SIGHUP, false},
                                           Case{"download, SIGINT", SIGINT, true},
                                           Case{"download, SIGTERM", SIGTERM, true},
                                           Case{"download, SIGHUP", SIGHUP, true},
                                           Case{"encode, SIGKILL", SIGKILL, false},
                                           Case{"download, SIGKILL", SIGKILL, true}),
                         [](const ::testing::TestParamInfo<Case>& p) {
                           return testName(p.param.what);
                         });

}  // namespace
}  // namespace morvantile::testing
