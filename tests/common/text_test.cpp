#include "common/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvantile {
namespace {

using namespace std::string_view_literals;

// One row of a text table: the input and what the function under test makes of it.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(QuoteTest, Table) {
  const Case cases[] = {
      {"", R"("")"},
      {"http", R"("http")"},
      {"Seal", R"("Seal")"},
      {"a b", R"("a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\n\t\x01\x7f\0"sv, R"("\n\t\x01\x7f\x00")"},
      // Printable characters outside ASCII are kept.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\x94", "\"\xe2\x80\x94\""},          // em dash
      {"\xf0\x9f\x99\x82", "\"\xf0\x9f\x99\x82\""},  // emoji
      // Bytes that are not UTF-8, one escape each: a stray byte, a cut sequence, a surrogate,
      // an overlong form.
      {"bad\xff", R"("bad\xff")"},
      {"\xff", R"("\xff")"},
      {"x\xe2\x80", R"("x\xe2\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xa0", R"("\xc0\xa0")"},
      // Spaces other than the ASCII space, separators and C1 controls.
      {"a\u00a0b", R"("a\u00a0b")"},    // no-break space
      {"\xe2\x80\x83", R"("\u2003")"},  // em space
      {"\xe2\x80\xaf", R"("\u202f")"},  // narrow no-break space
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xc2\x85", R"("\u0085")"},      // next line
      // Format characters and private use.
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
      {"\xef\xbf\xbe", R"("\ufffe")"},          // non-character
      {"\xef\xb7\x90", R"("\ufdd0")"},          // non-character
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(EscapeControlsTest, Table) {
  const Case cases[] = {
      {"", ""},
      {"plain words: 100%", "plain words: 100%"},
      {"a\\b \"q\"", "a\\b \"q\""},  // backslashes and quotes stay
      // Accents, CJK, emoji and other printable text are kept as they are.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      {"\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a",
       "\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a"},              // right-to-left letters
      {"\xc2\xa0\xe2\x80\x94", "\xc2\xa0\xe2\x80\x94"},  // no-break space, em dash
      // C0 controls and DEL.
      {"line\nnext\ttab\r", R"(line\nnext\ttab\r)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"bell\a\b\x7f", R"(bell\x07\x08\x7f)"},
      {"nul\0end"sv, R"(nul\x00end)"},
      // C1 controls, as characters.
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},
      {"\xc2\x85\xc2\x80\xc2\x9f", R"(\u0085\u0080\u009f)"},
      // Bidirectional controls.
      {"invoice\xe2\x80\xaegnp.exe", R"(invoice\u202egnp.exe)"},
      {"\xe2\x80\x8e\xe2\x80\x8f", R"(\u200e\u200f)"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R"(\u202a\u202b\u202c\u202d)"},
      {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", R"(\u2066x\u2067y\u2068z\u2069)"},
      {"\xd8\x9c", R"(\u061c)"},
      // Bytes that are not UTF-8: a stray byte, a cut sequence, a surrogate, an overlong form.
      {"bad\xff", R"(bad\xff)"},
      {"x\xe2\x80", R"(x\xe2\x80)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"\xc0\x9b", R"(\xc0\x9b)"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

TEST(TrimSpaceTest, Table) {
  const Case cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"  a b  ", "a b"},
      {" \t\v\f\r\nx\n", "x"},
      {"\xE2\x80\x83 x y\r\n\xC2\x85", "x y"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},                  // no-break space, em space
      {"\xC2\xA0x\xC2\x85", "x"},                      // U+00A0, U+0085
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},              // U+1680, U+200A
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},  // U+202F, U+205F, U+3000
      {"\xc3\xa9", "\xc3\xa9"},                        // a letter outside ASCII stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // U+200B is not white space
      // Only well-formed UTF-8 is white space.
      {"x\xe2\x80", "x\xe2\x80"},                  // a cut character
      {"\xC2 x", "\xC2 x"},                        // a lead byte without its continuation
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong two-byte space
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},          // overlong three-byte space
      {"x\x85", "x\x85"},                          // a stray continuation byte
      {"\x80\xe2\x80\x83", "\x80"},                // a space after a stray byte goes
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(CleanPathTest, Table) {
  const Case cases[] = {
      {"", "."},
      {"/", "/"},
      {"a", "a"},
      {"./a", "a"},
      {"a//b/./c/", "a/b/c"},
      {"dir/file", "dir/file"},
      {"/file", "/file"},
      {"/usr//bin/", "/usr/bin"},
      {"/usr/./bin/ffmpeg", "/usr/bin/ffmpeg"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"a/../../b", "../b"},
      {"../x/../../y", "../../y"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(DecodeRuneTest, FrontAndBack) {
  struct RuneCase {
    std::string_view text;
    Rune first;
    Rune last;
  };
  const Rune bad{kReplacementRune, 1, false};
  const RuneCase cases[] = {
      {"", {kReplacementRune, 0, false}, {kReplacementRune, 0, false}},
      {"a", {'a', 1, true}, {'a', 1, true}},
      {"\xc3\xa9x", {0xE9, 2, true}, {'x', 1, true}},
      {"x\xe2\x82\xac", {'x', 1, true}, {0x20AC, 3, true}},
      {"\xf0\x9f\x99\x82", {0x1F642, 4, true}, {0x1F642, 4, true}},
      {"\xf4\x8f\xbf\xbf", {0x10FFFF, 4, true}, {0x10FFFF, 4, true}},
      {"\xf4\x90\x80\x80", bad, bad},  // above U+10FFFF
      {"\xed\xa0\x80", bad, bad},      // surrogate
      {"\xe0\x80\xaf", bad, bad},      // overlong
      {"\xe2\x82", bad, bad},          // cut
      {"\x80\x80\x80\x80\x80", bad, bad},
  };
  for (const RuneCase& c : cases) {
    const Rune first = decodeRune(c.text);
    const Rune last = decodeLastRune(c.text);
    EXPECT_EQ(first.value, c.first.value) << c.text;
    EXPECT_EQ(first.width, c.first.width) << c.text;
    EXPECT_EQ(first.valid, c.first.valid) << c.text;
    EXPECT_EQ(last.value, c.last.value) << c.text;
    EXPECT_EQ(last.width, c.last.width) << c.text;
    EXPECT_EQ(last.valid, c.last.valid) << c.text;
  }
}

}  // namespace
}  // namespace morvantile
