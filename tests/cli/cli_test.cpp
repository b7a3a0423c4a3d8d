#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace morvantile::cli {
namespace {

TEST(HumanBytesTest, Table) {
  struct Case {
    int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {-1, "-1 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {int64_t{10} << 30, "10.0 GiB"},
      {int64_t{8} << 30, "8.0 GiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {int64_t{1} << 60, "1024.0 PiB"},
      {INT64_MAX, "8192.0 PiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanBytes(c.n), c.text) << c.n;
}

TEST(HumanDurationTest, Table) {
  struct Case {
    double s;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 s"},           {59.7, "60 s"},        {2.5, "2 s"},
      {60, "1 min 00 s"},   {125.9, "2 min 05 s"}, {3599.9, "59 min 59 s"},
      {3600, "1 h 00 min"}, {3725, "1 h 02 min"},  {25 * 3600 + 61, "25 h 01 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanDuration(c.s), c.text) << c.s;
}

// The dispatcher in process, with collected streams.
struct Streams {
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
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
  EXPECT_TRUE(s.err->text().ends_with(
      "morvantile shell: name one of register, unregister or status\n"));
  EXPECT_EQ(s.out->text(), "\nPress Enter to close this window. ");
  uint8_t rest[4];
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
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(commands()[i].name, names[i]);
}

}  // namespace
}  // namespace morvantile::cli
