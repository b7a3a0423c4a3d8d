// Text helpers shared by every package: strict UTF-8 decoding, Unicode white space, double-quoted
// escaped text for messages and lexical path clean-up.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morvantile {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// One character decoded from UTF-8.
struct Rune {
  char32_t value = kReplacementRune;  // the replacement character for an invalid byte
  size_t width = 0;                   // bytes taken; 1 for an invalid byte, 0 only for no text
  bool valid = false;                 // whether the bytes were well-formed UTF-8
};

// The character at the front of `text` under the strict rules: no overlong forms, no
// surrogates, nothing above U+10FFFF. A byte that starts no valid sequence decodes as
// {kReplacementRune, 1, false}; empty text as width 0.
Rune decodeRune(std::string_view text);
// The character ending `text`, by the same rules: a last byte that does not end a valid
// sequence decodes as {kReplacementRune, 1, false}.
Rune decodeLastRune(std::string_view text);

// Unicode white space (the White_Space property).
bool isSpace(char32_t r);
// Whether `quote` shows a character as it is: letters, marks, numbers, punctuation, symbols
// and the ASCII space. Controls, every other space and separator, format characters, private
// use and non-characters are not.
bool isPrintable(char32_t r);

// `text` without the white space at both ends; only well-formed UTF-8 counts as white space
// (a cut sequence, a stray byte or an overlong form of a space stays).
std::string_view trimSpace(std::string_view text);

// `text` in double quotes with Go-style escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for
// other ASCII controls and for bytes that are not UTF-8, \uHHHH or \UHHHHHHHH for other
// characters that are not printable; printable UTF-8 is kept as it is.
std::string quote(std::string_view text);

// Text that came from outside (another program's standard error, a name in a container)
// made safe to print: the characters that could steer a terminal or reorder what is shown are
// escaped, and everything else, accents and every script included, is kept as it is. Escaped
// are the C0 controls and DEL (\t, \n, \r, else \xHH), the C1 controls (\u0080 to \u009f),
// the bidirectional marks, embeddings, overrides and isolates (\u061c, \u200e, \u200f,
// \u202a to \u202e, \u2066 to \u2069) and each byte that is not UTF-8 (\xHH). No quotes are added
// and a backslash stays as it is.
std::string escapeControls(std::string_view text);

// The end of a long text (another program's standard error): `text` without white space at
// both ends; longer than `limit` bytes, "..." and its last `limit` bytes. The cut counts bytes
// and may fall inside a character.
std::string tailText(std::string_view text, size_t limit);

// Lexical clean-up of a slash-separated path: repeated separators, "." elements, ".."
// elements with something to remove before them (".." above the root is dropped), a trailing
// separator. An empty result is ".".
std::string cleanPath(std::string_view path);

}  // namespace morvantile
