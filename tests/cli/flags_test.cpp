/*
 * Tests for the command-line flag parser and its number helpers. Registering a flag stores its
 * default in the caller's variable at once; parse then overwrites the variables it meets and keeps
 * the words after the flags in args(). Help requests, faults and a failed require print through
 * the set's writer, first any message line and then the usage function. printDefaults lists the
 * flags by name with type words and non-zero defaults. The last test shows how newFlagSet builds
 * the usage line and sends it to the environment's standard error.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "cli/cli.h"
#include "support/support.h"

namespace morvantile::cli {
namespace {

// A set with one flag of each type, its output collected.
struct Fixture {
  // Shared with the set, so each test can read everything the parser printed.
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  FlagSet fs{"demo", out};
  std::string text;
  bool flag = false;
  int64_t count = 0;
  uint64_t size = 0;
  double ratio = 0;

  Fixture() {
    fs.stringVar(text, "text", "", "a text");
    fs.boolVar(flag, "flag", false, "a switch");
    fs.intVar(count, "count", 0, "a count");
    fs.uintVar(size, "size", 65536, "a size");
    fs.floatVar(ratio, "ratio", 0.5, "a ratio");
    // The usage marker shows exactly where the usage output begins in the collected text.
    fs.setUsage([](const FlagSet& set) {
      set.output().write("USAGE\n");
      set.printDefaults();
    });
  }
};

TEST(FlagsTest, SyntaxForms) {
  Fixture f;
  // Values come as the next word or after "=", with one or two dashes; a bool takes no next word.
  // Parsing stops at the first non-flag word "rest", so "-flag=false" after it stays positional
  // and flag remains true; "0x10" gives 16.
  ASSERT_TRUE(f.fs.parse({"-text", "a b", "--count=-7", "-flag", "-size", "0x10", "-ratio=2.5",
                          "rest", "-flag=false"}));
  EXPECT_EQ(f.text, "a b");
  EXPECT_EQ(f.count, -7);
  EXPECT_TRUE(f.flag);
  EXPECT_EQ(f.size, 16u);
  EXPECT_DOUBLE_EQ(f.ratio, 2.5);
  EXPECT_EQ(f.fs.args(), (Args{"rest", "-flag=false"}));
  EXPECT_EQ(f.out->text(), "");
}

TEST(FlagsTest, StopsAtLoneDashAndAfterDoubleDash) {
  Fixture a;
  // A lone "-" ends parsing and is kept in args(); a "--" ends it too but is dropped.
  ASSERT_TRUE(a.fs.parse({"-flag=0", "-", "-count", "3"}));
  EXPECT_FALSE(a.flag);
  EXPECT_EQ(a.fs.args(), (Args{"-", "-count", "3"}));

  Fixture b;
  ASSERT_TRUE(b.fs.parse({"--", "-count", "3"}));
  EXPECT_EQ(b.count, 0);
  EXPECT_EQ(b.fs.args(), (Args{"-count", "3"}));

  Fixture c;
  // A later occurrence wins, so "-text=" leaves an empty value; only the first "=" splits, so
  // "x=y" is the value.
  ASSERT_TRUE(c.fs.parse({"-text=x=y", "-text="}));
  EXPECT_EQ(c.text, "");
  ASSERT_TRUE(c.fs.parse({"-text=x=y"}));
  EXPECT_EQ(c.text, "x=y");
}

TEST(FlagsTest, DefaultsAreStoredAtRegistration) {
  Fixture f;
  EXPECT_EQ(f.size, 65536u);
  EXPECT_DOUBLE_EQ(f.ratio, 0.5);
  ASSERT_TRUE(f.fs.parse({}));
  EXPECT_TRUE(f.fs.args().empty());
}

TEST(FlagsTest, HelpRequest) {
  // A help word stops parsing before "-bogus" is examined, so the error is ErrHelp, not an
  // undefined flag; "--h" counts too.
  for (const char* word : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    auto st = f.fs.parse({"-count", "2", word, "-bogus"});
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrHelp)) << word;
    EXPECT_TRUE(f.out->text().starts_with("USAGE\n")) << word;
  }
}

TEST(FlagsTest, RequiredValue) {
  Fixture f;
  ASSERT_TRUE(f.fs.parse({"-text", "x"}));
  // A non-empty value passes without printing; an empty one gives "-<name> is required" and prints
  // the usage.
  EXPECT_TRUE(f.fs.require("text", f.text));
  EXPECT_EQ(f.out->text(), "");
  auto missing = f.fs.require("in", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "-in is required");
  EXPECT_TRUE(f.out->text().starts_with("USAGE\n")) << f.out->text();
}

struct FaultCase {
  Args args;
  std::string line;
};

// The arguments, space-separated.
std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << joined(c.args);
}

// Every byte other than a letter or digit becomes "_", so "-bogus" and "--bogus=1" stay apart.
std::string faultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  return testing::testName(joined(info.param.args));
}

class FlagFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FlagFaultTest, PrintsLineThenUsageAndReturnsIt) {
  Fixture f;
  auto st = f.fs.parse(GetParam().args);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Is(st.error(), ErrHelp));
  EXPECT_EQ(st.error().text(), GetParam().line);
  // The message line comes first, followed at once by the usage.
  EXPECT_TRUE(f.out->text().starts_with(GetParam().line + "\nUSAGE\n")) << f.out->text();
}

// "--bogus=1" is reported with one dash and no value; 2^63 overflows the signed count; a uint
// takes no sign, and 2^64 overflows it; 1e999 overflows a double; "yes" is not a boolean; three
// dashes or an empty name is bad syntax.
INSTANTIATE_TEST_SUITE_P(
    Faults, FlagFaultTest,
    ::testing::Values(
        FaultCase{{"-bogus"}, "flag provided but not defined: -bogus"},
        FaultCase{{"--bogus=1"}, "flag provided but not defined: -bogus"},
        FaultCase{{"-count"}, "flag needs an argument: -count"},
        FaultCase{{"-count", "x"}, "invalid value \"x\" for flag -count: parse error"},
        FaultCase{{"-count=9223372036854775808"},
                  "invalid value \"9223372036854775808\" for flag -count: value out of range"},
        FaultCase{{"-size", "-1"}, "invalid value \"-1\" for flag -size: parse error"},
        FaultCase{{"-size", "18446744073709551616"},
                  "invalid value \"18446744073709551616\" for flag -size: value out of range"},
        FaultCase{{"-ratio", "1e999"},
                  "invalid value \"1e999\" for flag -ratio: value out of range"},
        FaultCase{{"-ratio", "half"}, "invalid value \"half\" for flag -ratio: parse error"},
        FaultCase{{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error"},
        FaultCase{{"-text", "a", "---x"}, "bad flag syntax: ---x"},
        FaultCase{{"-=x"}, "bad flag syntax: -=x"}),
    faultCaseName);

// Listed by name, not by registration order; bool flags carry no type word; a default is shown
// only when it is not zero, false or empty, and string defaults are quoted.
TEST(FlagsTest, ListingSortedWithTypeWordsAndDefaults) {
  Fixture f;
  bool quiet = true;
  std::string mode;
  f.fs.boolVar(quiet, "quiet", true, "say less");
  f.fs.stringVar(mode, "mode", "fast", "how to go");
  f.fs.printDefaults();
  EXPECT_EQ(f.out->text(),
            "  -count int\n    \ta count\n"
            "  -flag\n    \ta switch\n"
            "  -mode string\n    \thow to go (default \"fast\")\n"
            "  -quiet\n    \tsay less (default true)\n"
            "  -ratio float\n    \ta ratio (default 0.5)\n"
            "  -size uint\n    \ta size (default 65536)\n"
            "  -text string\n    \ta text\n");
}

TEST(FlagsTest, NumberSyntax) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;
  };
  // A leading 0 means octal, and 0o, 0b and 0x prefixes are case-insensitive; single underscores
  // may follow the prefix or sit between digits. A bare prefix, doubled underscores, a sign, the
  // digit 8 in octal and leading spaces are rejected.
  const Case cases[] = {{"0", true, 0},
                        {"010", true, 8},
                        {"0o17", true, 15},
                        {"0b101", true, 5},
                        {"0XfF", true, 255},
                        {"1_000", true, 1000},
                        {"0x_1F", true, 31},
                        {"0x", false, 0},
                        {"0x1__2", false, 0},
                        {"+1", false, 0},
                        {"08", false, 0},
                        {" 1", false, 0},
                        {"18446744073709551615", true, UINT64_MAX}};
  for (const Case& c : cases) {
    auto v = parseUint(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  // parseInt accepts one sign before a prefix; formatFloat keeps up to six significant digits and
  // switches to an exponent from 1e6 and below 1e-4.
  EXPECT_EQ(parseInt("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parseInt("+0x10").value(), 16);
  EXPECT_FALSE(parseInt("--1"));
  EXPECT_EQ(formatFloat(0.5), "0.5");
  EXPECT_EQ(formatFloat(123456), "123456");
  EXPECT_EQ(formatFloat(1e6), "1e+06");
  EXPECT_EQ(formatFloat(0.0001), "0.0001");
  EXPECT_EQ(formatFloat(0.00001), "1e-05");
  EXPECT_TRUE(std::isinf(parseFloat("Inf").value()));
}

TEST(FlagsTest, NewFlagSetUsageLine) {
  Env env;
  auto err = std::make_shared<StringWriter>();
  env.Stderr = err;
  env.Stdout = std::make_shared<StringWriter>();
  FlagSet fs = newFlagSet(env, "estimate", "-in FILE [-profile NAME]");
  std::string in;
  fs.stringVar(in, "in", "", "file to measure (required)");
  auto st = fs.parse({"-h"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrHelp));
  // The usage line is "Usage: morvantile <name> <synopsis>", then a blank line and the flag
  // listing, all on the environment's standard error.
  EXPECT_EQ(err->text(),
            "Usage: morvantile estimate -in FILE [-profile NAME]\n\n  -in string\n    \tfile to "
            "measure (required)\n");
}

}  // namespace
}  // namespace morvantile::cli
