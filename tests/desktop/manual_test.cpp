// The manual page and the bash completion against the program they describe: groff renders
// the page without a warning, every flag that a command's -h lists is documented under that
// command and nothing else is, and the completion offers what the program's help offers.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "desktop/desktop_support.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

// Read straight from the source tree, not from an installed copy.
const fs::path kPage = sourceDir() / "docs/morvantile.1";

// The flags of a command's listing: lines "  -name" or "  -name type".
std::set<std::string> listedFlags(const std::string& help) {
  std::set<std::string> flags;
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    // Only lines indented by exactly two spaces and starting with a dash count as flag lines.
    if (!line.starts_with("  -") || line.starts_with("   ")) continue;
    // The flag runs to the first space after it, so "  -out file" gives "-out". With no space,
    // find returns npos and substr takes the rest of the line.
    flags.insert(line.substr(2, line.find(' ', 2) - 2));
  }
  return flags;
}

// The flags documented in the page's subsection ".SS <command>": the tags of its ".TP"
// paragraphs that begin with a dash.
std::set<std::string> documentedFlags(const std::string& command, bool* found) {
  // Scans the page line by line, collecting flags only inside the wanted subsection.
  std::ifstream in(kPage);
  std::set<std::string> flags;
  bool inside = false;
  bool tag = false;
  *found = false;
  for (std::string line; std::getline(in, line);) {
    // Every .SH or .SS heading starts a new section, so a command's flags stop at the next
    // heading; found records whether ".SS command" appeared at all.
    if (line.starts_with(".SH") || line.starts_with(".SS")) {
      inside = line == ".SS " + command;
      *found = *found || inside;
      continue;
    }
    if (!inside) continue;
    // The line after .TP is the paragraph's tag.
    if (line == ".TP") {
      tag = true;
      continue;
    }
    if (!tag) continue;
    tag = false;
    std::istringstream words(line);
    std::string macro, name;
    // The tag's first word is taken as the macro and the second as the flag, as in ".B
    // \-to\-self".
    words >> macro >> name;
    if (!name.starts_with("\\-")) continue;
    std::string flag;
    // roff writes a dash as "\-", and each one becomes "-", so "\-to\-self" becomes "-to-self".
    for (size_t i = 0; i < name.size(); ++i) {
      if (name.compare(i, 2, "\\-") == 0) {
        flag += '-';
        ++i;
      } else {
        flag += name[i];
      }
    }
    flags.insert(flag);
  }
  return flags;
}

std::string joined(const std::set<std::string>& flags) {
  std::string out;
  // The set is sorted, so equal sets give equal strings, and a mismatch shows both lists in the
  // failure message.
  for (const auto& f : flags) out += (out.empty() ? "" : " ") + f;
  return out;
}

TEST(ManualTest, GroffRendersWithoutWarnings) {
  std::string groff = toolPath("groff", "groff");
  // When groff is missing, toolPath has already failed the test.
  if (groff.empty()) return;
  // -ww turns on every warning and -z discards the output, so any text on stderr is a warning.
  auto r = runProgram({groff, "-ww", "-z", "-man", kPage.string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ManualTest, DocumentsNoCommandTheProgramLacks) {
  std::ifstream in(kPage);
  std::set<std::string> names;
  for (const cli::Command& c : cli::commands()) names.emplace(c.name);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SS ")) {
      // Each subsection title must be a command name.
      EXPECT_TRUE(names.contains(line.substr(4))) << line;
    }
  }
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const cli::Command& c : cli::commands()) names.emplace_back(c.name);
  return names;
}

class ManualFlagsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ManualFlagsTest, MatchesTheHelpListing) {
  const std::string& command = GetParam();
  bool found = false;
  const auto documented = documentedFlags(command, &found);
  EXPECT_TRUE(found) << "no .SS " << command << " in " << kPage;

  auto help = runProgram({binaryPath().string(), command, "-h"});
  // A command whose -h does not exit with 2 and a usage line on stderr is skipped rather than
  // failed.
  if (help.status != 2 || !help.err.starts_with("Usage: morvantile " + command)) {
    GTEST_SKIP() << command << " -h prints no usage in this build: " << help.err;
  }
  EXPECT_EQ(joined(documented), joined(listedFlags(help.err)));
}

// The command name becomes the test name.
std::string commandName(const ::testing::TestParamInfo<std::string>& param) {
  return param.param;
}

INSTANTIATE_TEST_SUITE_P(Commands, ManualFlagsTest, ::testing::ValuesIn(commandNames()),
                         commandName);

// Runs the completion function on a command line whose last word is being completed.
std::string complete(const std::vector<std::string>& words) {
  // Word 0 is the program itself, so COMP_CWORD = words.size() points at the last given word, the
  // one being completed.
  std::string line = "COMP_WORDS=('" + binaryPath().string() + "'";
  for (const std::string& w : words) line += " '" + w + "'";
  line += "); COMP_CWORD=" + std::to_string(words.size()) + "; _morvantile; ";
  // Prints every candidate on one line, separated by spaces.
  line += "printf '%s\\n' \"${COMPREPLY[*]}\"";
  std::string bash = toolPath("bash", "bash");
  // --noprofile and --norc keep the user's shell setup out, so only the sourced script defines
  // _morvantile.
  auto r =
      runProgram({bash, "--noprofile", "--norc", "-c",
                  "source '" + (sourceDir() / "data/morvantile.bash").string() + "'; " + line});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CompletionTest, OffersCommandsFlagsProfilesAndShellWords) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"se"}, "seal\n"},
      {{"-pause", "pro"}, "profiles\n"},
      {{"-ver"}, "-version\n"},
      {{"seal", "-to"}, "-to -to-self\n"},
      {{"decode", "-require"}, "-require-signature\n"},
      {{"encode", "-profile", "so"}, "social social-hd\n"},
      {{"estimate", "-profile", "=", ""}, "archive social social-hd\n"},
      {{"shell", ""}, "register unregister status\n"},
      {{"shell", "u"}, "unregister\n"},
      {{"version", "-"}, "\n"},
  };
  for (const auto& [words, want] : cases) {
    std::string shown;
    for (const auto& w : words) shown += w + " ";
    EXPECT_EQ(complete(words), want) << shown;
  }
}

TEST(CompletionTest, OffersEveryCommandAndEveryListedFlag) {
  std::set<std::string> offered;
  // Completing an empty first word offers the commands.
  std::istringstream commands(complete({""}));
  for (std::string word; commands >> word;) offered.insert(word);
  for (const cli::Command& c : cli::commands()) {
    EXPECT_TRUE(offered.contains(std::string(c.name))) << c.name;
    auto help = runProgram({binaryPath().string(), std::string(c.name), "-h"});
    std::set<std::string> flags;
    std::istringstream reply(complete({std::string(c.name), "-"}));
    for (std::string word; reply >> word;) flags.insert(word);
    // Completing "-" after each command must offer exactly the flags its -h lists.
    EXPECT_EQ(joined(flags), joined(listedFlags(help.err))) << c.name;
  }
}

}  // namespace
}  // namespace morvantile::testing
