// The gzip readers' messages, in the words gzip readers commonly use, shared by the whole-body
// and the streaming reader so that both report a fault alike.
#pragma once

#include <string_view>

namespace morvantile::container {

// The text of ErrEndOfInput, for the reader that ends where the input does.
inline constexpr std::string_view kEndOfInput = "EOF";
inline constexpr std::string_view kUnexpectedEnd = "unexpected EOF";
inline constexpr std::string_view kInvalidHeader = "gzip: invalid header";
inline constexpr std::string_view kInvalidChecksum = "gzip: invalid checksum";
inline constexpr std::string_view kCorruptInput = "flate: corrupt input";

}  // namespace morvantile::container
