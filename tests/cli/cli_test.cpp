/*
 * Runs the command dispatcher in process instead of as a child program. Streams gathers standard
 * output and error in string writers and builds an Env from them, optionally with a reader as
 * standard input. The cases cover the pause flag with and without input, how runOrFail turns a
 * Status into an exit code, and the order of the command table.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace morvantile::cli {
namespace {

// The dispatcher in process, with collected streams.
struct Streams {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  // Stdin stays null unless a reader is passed; PauseWithoutStdinDoesNotPrompt uses that null case
  // and expects no prompt text in the output.
  Env env(std::shared_ptr<Reader> in = nullptr) const {
    Env e;
    e.Stdout = out;
    e.Stderr = err;
    e.Stdin = std::move(in);
    return e;
  }
};

TEST(RunTest, NoDesktopLaunchIsRecognised) {
  EXPECT_FALSE(LaunchedByDoubleClick());
  EXPECT_FALSE(launchedByDoubleClick());
}

TEST(RunTest, PauseWithoutStdinDoesNotPrompt) {
  Streams s;
  EXPECT_EQ(cli::Run(s.env(), {"-pause", "version"}), 0);
  EXPECT_EQ(s.out->text(), "0.7.0\n");
}

TEST(RunTest, PauseReadsOneByteAfterFailureLine) {
  Streams s;
  auto in = std::make_shared<StringReader>("xy");
  EXPECT_EQ(cli::Run(s.env(in), {"-pause", "shell"}), 1);
  EXPECT_TRUE(
      s.err->text().ends_with("morvantile shell: name one of register, unregister or status\n"));
  EXPECT_EQ(s.out->text(), "\nPress Enter to close this window. ");
  uint8_t rest[4];
  // A four-byte read returning 1 leaves only "y" of "xy", so the pause took the "x" and no more.
  EXPECT_EQ(in->read(rest).value(), 1u);  // exactly one byte was taken
}

TEST(RunTest, RunOrFailPrintsWithoutCommandName) {
  Streams s;
  EXPECT_EQ(
      runOrFail(s.env(),
                [](const Env&, const Args&) -> Status { return fail(Error::plain("boom")); }, {}),
      1);
  EXPECT_EQ(s.err->text(), "morvantile: boom\n");
  EXPECT_EQ(runOrFail(s.env(), [](const Env&, const Args&) -> Status { return {}; }, {}), 0);
}

TEST(RunTest, TableHasTwelveRowsInOrder) {
  const char* names[] = {"encode",   "decode",   "keygen", "identity", "seal",     "open",
                         "estimate", "simulate", "gui",    "shell",    "profiles", "version"};
  ASSERT_EQ(commands().size(), 12u);
  // Position matters as well as count, so adding or reordering a command means updating both the
  // array and the size check.
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(commands()[i].name, names[i]);
}

}  // namespace
}  // namespace morvantile::cli
