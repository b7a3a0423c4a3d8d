/*
 * Decodes UTF-8 strictly, one character at a time, and builds on that decoder: trimming white
 * space from either end, escaping text for messages, and checking printability against a sorted
 * table of hidden ranges. quote and escapeControls share one walker, which writes \xHH for bad
 * bytes and hands each decoded character to a rule of their own. cleanPath stands apart as a
 * purely lexical split on slashes.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace morvantile {
namespace {

// Result for a malformed byte; its width of 1 lets walkers that skip r.width bytes move past it.
constexpr Rune kInvalid{kReplacementRune, 1, false};

bool isContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// A closed range of code points.
struct Range {
  char32_t lo, hi;
};

// Characters above U+00A0 that `quote` escapes: spaces and separators, format characters
// (soft hyphen, zero-width and direction marks, invisible operators, tags, the byte-order
// mark), private use and the non-characters U+FDD0…U+FDEF and U+FFF0…U+FFFB. Sorted.
constexpr Range kHidden[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
};

}  // namespace

Rune decodeRune(std::string_view text) {
  if (text.empty()) return {kReplacementRune, 0, false};
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need = 0;
  uint8_t lo = 0x80;  // bounds of the second byte, which rule out overlong forms, surrogates
  uint8_t hi = 0xBF;  // and code points above U+10FFFF
  char32_t value = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0Fu;
    // E0 needs a second byte of at least A0, otherwise the code point would fit in two bytes; ED
    // caps it at 9F to exclude the surrogates U+D800 to U+DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07u;
    // F0 with a second byte below 90 would be overlong, and F4 above 8F would exceed U+10FFFF; F5
    // to FF fall to the else branch.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // The lead byte and all `need` continuation bytes must be present; a cut sequence reports only
  // its first byte as invalid.
  if (text.size() <= need) return kInvalid;
  for (size_t k = 1; k <= need; ++k) {
    const uint8_t b = byte(k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return kInvalid;
    // Each continuation adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    value = value << 6 | (b & 0x3Fu);
  }
  return {value, need + 1, true};
}

Rune decodeLastRune(std::string_view text) {
  if (text.empty()) return {kReplacementRune, 0, false};
  // The sequence can only start within the last four bytes, at the last byte that is not a
  // continuation byte; it must then end exactly at the end.
  size_t start = text.size() - 1;
  // A sequence is at most four bytes, so the backward scan stops at size - 4. For 61 C3 A9 it
  // steps from A9 back to C3 at index 1, decodes a width of 2 and ends exactly at 3.
  const size_t limit = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > limit && isContinuation(static_cast<uint8_t>(text[start]))) --start;
  const Rune r = decodeRune(text.substr(start));
  // A valid sequence that stops short of the end means the trailing bytes are stray continuations.
  if (!r.valid || start + r.width != text.size()) return kInvalid;
  return r;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;               // C1 controls and the no-break space
  // Masking the low bit catches the last two code points of each plane, e.g. 0x1FFFF & 0xFFFE =
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF in every plane
  // kHidden is sorted, so the first range starting above r means r falls in a gap. For 0x2010, the
  // range 0x2000 to 0x200F is passed and 0x2028 ends the scan with true.
  for (const Range& h : kHidden) {
    if (r < h.lo) return true;
    if (r <= h.hi) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    // A malformed or non-space character stops trimming, so a stray byte shields any spaces behind
    // it.
    if (!r.valid || !isSpace(r.value)) break;
    text.remove_prefix(r.width);
  }
  while (!text.empty()) {
    const Rune r = decodeLastRune(text);
    if (!r.valid || !isSpace(r.value)) break;
    text.remove_suffix(r.width);
  }
  return text;
}

namespace {

// `out` followed by `text` walked character by character: a byte that is not UTF-8 is written
// as \xHH, every character goes to `each(out, value, raw)`.
template <typename Each>
std::string escapeRunes(std::string out, std::string_view text, const Each& each) {
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    const std::string_view raw = text.substr(0, r.width);
    text.remove_prefix(r.width);
    if (!r.valid) {
      // Only the first byte is escaped; the byte after it is decoded afresh on the next pass.
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(raw[0]));
    } else {
      each(out, static_cast<uint32_t>(r.value), raw);
    }
  }
  return out;
}

// The escape of one character by its code: \xHH below 0x80, else \uHHHH or \UHHHHHHHH.
void appendCodeEscape(std::string& out, uint32_t value) {
  if (value < 0x80) {
    out += fmt::format("\\x{:02x}", value);
  } else if (value < 0x10000) {
    out += fmt::format("\\u{:04x}", value);
  } else {
    out += fmt::format("\\U{:08x}", value);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out =
      escapeRunes("\"", text, [](std::string& o, uint32_t value, std::string_view raw) {
        switch (value) {
          case '"':
            o += "\\\"";
            return;
          case '\\':
            o += "\\\\";
            return;
          case '\a':
            o += "\\a";
            return;
          case '\b':
            o += "\\b";
            return;
          case '\f':
            o += "\\f";
            return;
          case '\n':
            o += "\\n";
            return;
          case '\r':
            o += "\\r";
            return;
          case '\t':
            o += "\\t";
            return;
          case '\v':
            o += "\\v";
            return;
          default:
            break;
        }
        if (isPrintable(value)) {
          o += raw;
        } else {
          appendCodeEscape(o, value);
        }
      });
  out += '"';
  return out;
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  return escapeRunes(std::move(out), text,
                     [](std::string& o, uint32_t value, std::string_view raw) {
                       switch (value) {
                         case '\t':
                           o += "\\t";
                           return;
                         case '\n':
                           o += "\\n";
                           return;
                         case '\r':
                           o += "\\r";
                           return;
                         default:
                           break;
                       }
                       // C0 and C1 controls plus DEL; the three common ones were handled by the
                       // switch above.
                       const bool control = value < 0x20 || (value >= 0x7F && value <= 0x9F);
                       const bool bidi = value == 0x061C || value == 0x200E || value == 0x200F ||
                                         (value >= 0x202A && value <= 0x202E) ||
                                         (value >= 0x2066 && value <= 0x2069);
                       if (control || bidi) {
                         appendCodeEscape(o, value);
                       } else {
                         o += raw;
                       }
                     });
}

std::string tailText(std::string_view text, size_t limit) {
  text = trimSpace(text);
  if (text.size() <= limit) return std::string(text);
  // With limit 3, "  hello " trims to hello and gives "...llo".
  return "..." + std::string(text.substr(text.size() - limit));
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  // The <= lets the segment after the last slash, even an empty one, be visited once.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A .. cancels the previous real element. On a relative path with nothing to cancel it is
      // kept, so a/../../b becomes ../b; on a rooted path it is dropped, so /../x becomes /x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace morvantile
