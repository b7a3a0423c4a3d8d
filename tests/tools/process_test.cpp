#include "tools/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace morvantile::tools {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) {
  Command command;
  command.path = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

TEST(ProcessTest, StderrFloodWhileStdinIsWrittenDoesNotDeadlock) {
  // The child fills its standard error far beyond a pipe's capacity before reading a byte of
  // its input; the writer must not stall and every byte of both streams must arrive.
  Command command = shell("head -c 300000 /dev/zero | tr '\\000' e >&2; wc -c");
  command.pipeStdin = true;
  command.pipeStdout = true;
  CancelToken token;
  auto process = Process::start(token, command);
  ASSERT_TRUE(process.has_value()) << process.error().text();
  std::vector<uint8_t> block(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(process->write(block).has_value());
  process->closeStdin();
  std::string out;
  std::vector<uint8_t> buffer(4096);
  while (true) {
    auto n = process->read(buffer);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    out.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
  const Exit& exit = process->wait();
  EXPECT_TRUE(exit.success()) << exit.error().text();
  EXPECT_EQ(out, "4194304\n");
  EXPECT_EQ(process->stderrText(), std::string(300000, 'e'));
}

TEST(ProcessTest, StderrLimitKeepsTheTail) {
  Command command = shell("head -c 200000 /dev/zero | tr '\\000' a >&2; printf 'THE END' >&2");
  command.stderrLimit = 1000;
  auto output = run(CancelToken(), command);
  ASSERT_TRUE(output.has_value());
  ASSERT_EQ(output->err.size(), 1000u);
  EXPECT_EQ(output->err, std::string(993, 'a') + "THE END");
}

TEST(ProcessTest, CancelDuringAWriteKillsAndReapsTheChild) {
  // The child never reads, so the writer blocks on a full pipe until the token ends.
  Command command = shell("echo waiting >&2; exec sleep 30");
  command.pipeStdin = true;
  CancelToken token;
  auto process = Process::start(token, command);
  ASSERT_TRUE(process.has_value());
  std::thread canceller([token] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  std::vector<uint8_t> block(16 << 20, 'x');
  Status written = process->write(block);
  canceller.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "write: broken pipe");
  const Exit& exit = process->wait();
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_EQ(exit.error().text(), "signal: killed");
  EXPECT_EQ(::kill(process->pid(), 0), -1);  // reaped: the pid is gone
}

TEST(ProcessTest, EndedTokenRefusesToStart) {
  CancelToken token;
  token.cancel();
  auto process = Process::start(token, shell("exit 0"));
  ASSERT_FALSE(process.has_value());
  EXPECT_FALSE(Is(process.error(), ErrPipeSetup));
  EXPECT_TRUE(Is(process.error(), ErrCanceled));
}

TEST(ProcessTest, MissingProgramFailsToStart) {
  Command command;
  command.path = "/nonexistent/morvantile-missing";
  auto process = Process::start(CancelToken(), command);
  ASSERT_FALSE(process.has_value());
  EXPECT_FALSE(Is(process.error(), ErrPipeSetup));
  EXPECT_EQ(process.error().text(),
            "fork/exec /nonexistent/morvantile-missing: no such file or directory");
}

TEST(ProcessTest, ChildSeesOnlyStandardDescriptorsAndDefaultSigpipe) {
  // A descriptor that this process leaves open across exec on purpose must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Command command;
  command.path = "/bin/sleep";
  command.args = {"30"};
  command.pipeStdin = true;
  auto process = Process::start(CancelToken(), command);
  ::close(leaked);
  ASSERT_TRUE(process.has_value());
  const std::filesystem::path proc = "/proc/" + std::to_string(process->pid());
  // sleep opens files of its own while it starts (the loader, locale data): look once it
  // sleeps. An inherited descriptor would still be there then.
  for (int i = 0;
       i < 2000 && testing::readText(proc / "wchan").find("nanosleep") == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd")) {
    fds.insert(entry.path().filename().string());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // This process ignores SIGPIPE by now; the child must not, and must block no signal.
  struct sigaction current {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  const std::string status = testing::readText(proc / "status");
  auto mask = [&](const std::string& name) {
    size_t at = status.find("\n" + name + ":");
    EXPECT_NE(at, std::string::npos) << status;
    return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 16);
  };
  EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(mask("SigBlk"), 0u);
}

TEST(ProcessTest, ExitStatusWorkingDirectoryAndNullStreams) {
  testing::TempDir dir;
  Command command = shell("pwd; read line || echo 'no input'; echo oops >&2; exit 3");
  command.dir = dir.path().string();
  command.pipeStdout = true;
  auto output = run(CancelToken(), command);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->exit.code, 3);
  EXPECT_EQ(output->exit.error().text(), "exit status 3");
  EXPECT_EQ(output->out, std::filesystem::canonical(dir.path()).string() + "\nno input\n");
  EXPECT_EQ(output->err, "oops\n");
}

TEST(ProcessTest, GrandchildHoldingStderrDoesNotHoldTheWait) {
  // The grandchild keeps the standard error pipe open long after the child has exited.
  testing::TempDir dir;
  const std::string pidFile = (dir / "grandchild").string();
  auto started = std::chrono::steady_clock::now();
  auto output =
      run(CancelToken(), shell("sleep 20 & echo $! > '" + pidFile + "'; echo parent done >&2"));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ::kill(std::stoi(testing::readText(pidFile)), SIGKILL);
  ASSERT_TRUE(output.has_value());
  EXPECT_TRUE(output->exit.success());
  EXPECT_EQ(output->err, "parent done\n");
  EXPECT_LT(elapsed, 10s);
}

TEST(ProcessTest, DroppingAProcessKillsAndReapsIt) {
  pid_t pid = -1;
  {
    auto process = Process::start(CancelToken(), shell("exec sleep 30"));
    ASSERT_TRUE(process.has_value());
    pid = process->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Variables a secret was read from are left out of the child's environment; every other
// variable reaches it unchanged.
TEST(ProcessTest, DroppedVariablesNeverReachTheChild) {
  testing::ScopedEnv secret("MORVANTILE_TEST_SECRET", "hunter2-passphrase");
  testing::ScopedEnv other("MORVANTILE_TEST_OTHER", "kept=value");
  testing::ScopedEnv prefix("MORVANTILE_TEST_SECRET_NOT", "a longer name is another variable");
  struct Case {
    std::vector<std::string> drop;
    bool secretSeen;
  };
  const Case cases[] = {
      {{}, true},
      {{"MORVANTILE_TEST_SECRET"}, false},
      {{"MORVANTILE_TEST_NOTHING", "MORVANTILE_TEST_SECRET"}, false},
  };
  for (const Case& c : cases) {
    Command command;
    command.path = "/usr/bin/env";
    command.pipeStdout = true;
    command.dropEnv = c.drop;
    auto output = run(CancelToken(), command);
    ASSERT_TRUE(output.has_value()) << output.error().text();
    ASSERT_TRUE(output->exit.success());
    std::set<std::string> seen;
    std::istringstream in(output->out);
    for (std::string line; std::getline(in, line);) seen.insert(line);
    EXPECT_EQ(seen.count("MORVANTILE_TEST_SECRET=hunter2-passphrase"), c.secretSeen ? 1u : 0u);
    EXPECT_EQ(seen.count("MORVANTILE_TEST_OTHER=kept=value"), 1u);
    EXPECT_EQ(seen.count("MORVANTILE_TEST_SECRET_NOT=a longer name is another variable"), 1u);
    EXPECT_EQ(output->out.find("hunter2") != std::string::npos, c.secretSeen);
  }
  const std::vector<std::string> drop = {"MORVANTILE_TEST_SECRET"};
  for (const std::string& entry : environmentWithout(drop)) {
    EXPECT_FALSE(entry.starts_with("MORVANTILE_TEST_SECRET=")) << entry;
  }
}

}  // namespace
}  // namespace morvantile::tools
