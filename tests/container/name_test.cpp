#include "container/name.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "support/support.h"

namespace morvantile::container {
namespace {

struct NameCase {
  std::string proposed;
  std::string expected;
};

// The proposed name quoted, its first 32 bytes only.
void PrintTo(const NameCase& c, std::ostream* os) {
  *os << quote(std::string_view(c.proposed).substr(0, 32)) << (c.proposed.size() > 32 ? "..." : "");
}

// The case's place in the table, then its text: several texts differ only in bytes that
// cannot appear in a test name.
std::string nameCaseName(const ::testing::TestParamInfo<NameCase>& info) {
  return fmt::format("{:02}_{}", info.index, testing::testName(info.param.proposed, 24));
}

class SanitiseNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitiseNameTest, GivesASafeBareName) {
  EXPECT_EQ(SanitiseName(GetParam().proposed), GetParam().expected);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Table, SanitiseNameTest,
    ::testing::Values(
        // Nothing usable left.
        NameCase{"", "payload.bin"}, NameCase{"...", "payload.bin"}, NameCase{"   ", "payload.bin"},
        NameCase{". . .", "payload.bin"}, NameCase{"..", "payload.bin"},
        NameCase{".", "payload.bin"}, NameCase{"/", "payload.bin"}, NameCase{"///", "payload.bin"},
        NameCase{"\\\\", "payload.bin"}, NameCase{"dir/..", "payload.bin"},
        // Paths keep their last element; both separators split.
        NameCase{"C:\\Users\\me\\report.pdf", "report.pdf"},
        NameCase{"/home/me/notes/plan.txt", "plan.txt"},
        NameCase{"mixed/dir\\file.bin", "file.bin"},
        // Trailing separators are dropped before the last element is taken, so a Windows
        // directory path gives its last directory's name.
        NameCase{"C:\\Users\\me\\", "me"}, NameCase{"dir/sub/", "sub"},
        // Trimming: white space at both ends, then trailing dots and spaces.
        NameCase{"notes.txt. . ", "notes.txt"}, NameCase{" \t name.txt \r\n", "name.txt"},
        NameCase{"\u00a0name\u3000", "name"}, NameCase{"\u2003a b\u2028", "a b"},
        NameCase{"report\u3000.", "report\u3000"}, NameCase{".bashrc", ".bashrc"},
        NameCase{"...hidden", "...hidden"},
        // Device names, by the part before the first dot, in any case.
        NameCase{"CON", "payload.bin"}, NameCase{"con.txt", "payload.bin"},
        NameCase{"Lpt9.tar.gz", "payload.bin"}, NameCase{"nul", "payload.bin"},
        NameCase{"COM0", "payload.bin"}, NameCase{"aux.", "payload.bin"},
        NameCase{"prn.x.y", "payload.bin"}, NameCase{"dir/Com5.log", "payload.bin"},
        NameCase{"console", "console"}, NameCase{"com10", "com10"}, NameCase{".con", ".con"},
        NameCase{"lpt", "lpt"}, NameCase{"co n", "co n"},
        // Forbidden bytes.
        NameCase{"a:b", "payload.bin"}, NameCase{"a*b", "payload.bin"},
        NameCase{"a?b", "payload.bin"}, NameCase{"a\"b", "payload.bin"},
        NameCase{"a<b", "payload.bin"}, NameCase{"a>b", "payload.bin"},
        NameCase{"a|b", "payload.bin"}, NameCase{"a\0b"s, "payload.bin"},
        // Control characters and invalid UTF-8.
        NameCase{"a\tb", "payload.bin"}, NameCase{"a\x7f", "payload.bin"},
        NameCase{"a\x1f"
                 "b",
                 "payload.bin"},
        NameCase{"a\xff"
                 "b",
                 "payload.bin"},
        NameCase{"\xc0\xaf", "payload.bin"}, NameCase{"\xed\xa0\x80", "payload.bin"},
        NameCase{"\xf4\x90\x80\x80", "payload.bin"}, NameCase{"caf\xc3", "payload.bin"},
        // C1 controls and other valid characters pass.
        NameCase{"a\u0080b\u009f", "a\u0080b\u009f"},
        NameCase{"r\u00e9sum\u00e9.pdf", "r\u00e9sum\u00e9.pdf"},
        NameCase{"\U0001F600.png", "\U0001F600.png"},
        // Length: cut at byte 1024, even inside a character.
        NameCase{std::string(1500, 'n'), std::string(1024, 'n')},
        NameCase{std::string(1024, 'n'), std::string(1024, 'n')},
        NameCase{std::string(1023, 'n') + "\u00e9", std::string(1023, 'n') + "\xc3"}),
    nameCaseName);

TEST(SanitiseNameIdempotence, SecondPassChangesNothing) {
  // What packing writes is read back through the same rule; a safe name must survive it.
  for (const std::string name :
       {"report.pdf", ".bashrc", "console", "a b", "x.y.z", "payload.bin"}) {
    EXPECT_EQ(SanitiseName(SanitiseName(name)), SanitiseName(name)) << name;
  }
}

}  // namespace
}  // namespace morvantile::container
