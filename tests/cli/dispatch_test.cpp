// The dispatcher as a user meets it: the real program, its streams and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/terminal.h"
#include "support/support.h"

namespace morvantile::testing {
namespace {

// The exact text of every help request, sent to standard output on success and to standard error,
// after any unknown-command line, when the command is missing or unknown; each command name is
// padded to eight columns, then two spaces, so the descriptions start in one column.
const std::string kUsage =
    "morvantile 0.7.0\n"
    "\n"
    "Post-quantum encrypted containers, on their way to becoming video.\n"
    "\n"
    "Usage:\n"
    "  morvantile <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  encode    encrypt a file and carry it as video\n"
    "  decode    recover a file from a video\n"
    "  keygen    generate a hybrid X25519 + ML-KEM-768 identity\n"
    "  identity  show the identity on this machine: its public half and fingerprint\n"
    "  seal      encrypt a file into a .mrvt container, without the video step\n"
    "  open      decrypt a .mrvt container back to the original file\n"
    "  estimate  report the video cost of encoding a file, before encoding it\n"
    "  simulate  measure which re-encoding qualities a profile survives\n"
    "  gui       open the graphical interface in your browser\n"
    "  shell     add or remove the right-click and double-click integration (Windows)\n"
    "  profiles  list the available channel profiles\n"
    "  version   print the version\n"
    "\n"
    "Run 'morvantile <command> -h' for the flags of a command.\n"
    "Add -version for the version, -help for this text.\n"
    "\n"
    "encode, decode and simulate need FFmpeg on the system; nothing else does.\n";

// The program's own path becomes the first argument; input is fed to the child's standard input
// and is empty by default.
ProcessResult run(std::vector<std::string> args, std::string_view input = {}) {
  args.insert(args.begin(), binaryPath().string());
  return runProgram(args, input);
}

TEST(DispatchTest, UsageTextAlignedOnWidthEight) {
  auto r = run({"help"});
  EXPECT_EQ(r.out, kUsage);
  // Besides whole-text equality, this pins the padding of one line, so a failure points straight
  // at the column alignment.
  EXPECT_NE(r.out.find("\n  gui       open the graphical"), std::string::npos);
}

// One row of the table: the arguments after the program name, the expected exit status and the
// exact standard output and standard error.
struct StatusCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// The arguments after the program's name, space-separated; "none" for no arguments.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "none" : out;
}

// Lets gtest show a failing case as its argument words instead of the struct's raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << joined(c.args);
}

// Every byte other than a letter or digit becomes "_", so "-h", "--help" and "help" stay apart.
std::string statusCaseName(const ::testing::TestParamInfo<StatusCase>& info) {
  return testName(joined(info.param.args));
}

class DispatchStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DispatchStatusTest, PrintsAndExits) {
  const StatusCase& c = GetParam();
  // One newline on standard input lets the -pause cases, which wait for a byte, finish instead of
  // blocking.
  auto r = run(c.args, "\n");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
}

// The shell command wants exactly one of its words; registering itself is tested with a
// private data directory (tests/desktop).
const std::string kShellWords = "morvantile shell: name one of register, unregister or status\n";

// Rules the table fixes: no command, or only -pause, exits 2 with usage on stderr; help words exit
// 0 with usage on stdout; version ignores extra words; a command's -h exits 2 with its usage line
// on stderr, keeping the space before an empty synopsis; an undefined flag exits 1 with the flag
// error, the usage and a prefixed repeat; command names are case-sensitive; only a single-dash
// -pause in first place is recognised. With -pause a blank line and the prompt go to stdout even
// when the command fails.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatchStatusTest,
    ::testing::Values(
        StatusCase{{}, 2, "", kUsage}, StatusCase{{"-pause"}, 2, "", kUsage},
        StatusCase{{"help"}, 0, kUsage, ""}, StatusCase{{"-h"}, 0, kUsage, ""},
        StatusCase{{"-help"}, 0, kUsage, ""}, StatusCase{{"--help"}, 0, kUsage, ""},
        StatusCase{{"-v"}, 0, "0.7.0\n", ""}, StatusCase{{"-version"}, 0, "0.7.0\n", ""},
        StatusCase{{"--version"}, 0, "0.7.0\n", ""}, StatusCase{{"version"}, 0, "0.7.0\n", ""},
        StatusCase{{"version", "extra", "words"}, 0, "0.7.0\n", ""},
        StatusCase{{"version", "-h"}, 2, "", "Usage: morvantile version \n\n"},
        StatusCase{{"profiles", "-h"}, 2, "", "Usage: morvantile profiles \n\n"},
        StatusCase{{"version", "-bogus"},
                   1,
                   "",
                   "flag provided but not defined: -bogus\nUsage: morvantile version \n\n"
                   "morvantile version: flag provided but not defined: -bogus\n"},
        StatusCase{{"shell"}, 1, "", kShellWords},
        StatusCase{{"shell", "bogus"}, 1, "", kShellWords},
        StatusCase{{"shell", "status", "register"}, 1, "", kShellWords},
        StatusCase{
            {"shell", "-h"}, 2, "", "Usage: morvantile shell register | unregister | status\n\n"},
        StatusCase{{"Seal"}, 2, "", "morvantile: unknown command \"Seal\"\n\n" + kUsage},
        StatusCase{
            {"--pause", "version"}, 2, "", "morvantile: unknown command \"--pause\"\n\n" + kUsage},
        StatusCase{{"-x"}, 2, "", "morvantile: unknown command \"-x\"\n\n" + kUsage},
        StatusCase{{"-pause", "version"}, 0, "0.7.0\n\nPress Enter to close this window. ", ""},
        StatusCase{{"-pause", "help"}, 0, kUsage + "\nPress Enter to close this window. ", ""},
        StatusCase{{"-pause", "shell"}, 1, "\nPress Enter to close this window. ", kShellWords}),
    statusCaseName);

TEST(DispatchTest, SealHelpAndUndefinedFlag) {
  const std::string usageLine =
      "Usage: morvantile seal -in FILE [-out FILE] [-to IDENTITY | passphrase flags]\n\n";
  // seal has flags, so its -h output goes on from the usage line to the flag listing.
  auto help = run({"seal", "-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_TRUE(help.err.starts_with(usageLine)) << help.err;
  EXPECT_NE(help.err.find("  -in string\n    \tfile to encrypt (required)\n"), std::string::npos);
  EXPECT_EQ(help.out, "");

  auto bogus = run({"seal", "-bogus"});
  EXPECT_EQ(bogus.status, 1);
  // The undefined-flag output is the same help text, framed by the parser's line before it and the
  // prefixed line after it.
  EXPECT_EQ(bogus.err, "flag provided but not defined: -bogus\n" + help.err +
                           "morvantile seal: flag provided but not defined: -bogus\n");
}

TEST(DispatchTest, ProfilesListing) {
  // Extra words after profiles are ignored, so both argument lists must print the same listing.
  for (auto args :
       {std::vector<std::string>{"profiles"}, std::vector<std::string>{"profiles", "unexpected"}}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("archive\n  ")) << r.out;
    EXPECT_NE(r.out.find("\n  1920x1080 at 30 fps, 4 px cells, 4 levels, 17% parity\n"),
              std::string::npos);
    // Four lines and an empty one per profile, in name order.
    size_t archive = r.out.find("archive\n"), social = r.out.find("\nsocial\n"),
           hd = r.out.find("\nsocial-hd\n");
    EXPECT_LT(archive, social);
    EXPECT_LT(social, hd);
    size_t lines = 0;
    for (char ch : r.out) lines += ch == '\n';
    // 18 is three profiles, each a name line, four indented lines and a blank line.
    EXPECT_EQ(lines, 18u);
    EXPECT_NE(r.out.find(" per frame, "), std::string::npos);
    EXPECT_NE(r.out.find("  measured: local ("), std::string::npos);
    EXPECT_TRUE(r.out.ends_with(")\n\n"));
  }
}

TEST(DispatchTest, PauseWaitsForOneByte) {
  // The program runs on a terminal, which turns each newline into a carriage return and newline,
  // as the last check expects.
  Terminal t({binaryPath().string(), "-pause", "version"}, {}, {});
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.waitFor("Press Enter to close this window. ")) << t.output();
  // After the prompt the program must still be waiting for input instead of exiting by itself.
  EXPECT_TRUE(t.stillRunningAfter(300));
  t.send("\n");
  EXPECT_EQ(t.wait(), 0);
  EXPECT_TRUE(t.output().starts_with("0.7.0\r\n\r\nPress Enter")) << t.output();
}

}  // namespace
}  // namespace morvantile::testing
