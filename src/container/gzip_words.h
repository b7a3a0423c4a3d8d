// The gzip format's constants, and the gzip readers' messages in the words gzip readers commonly
// use, shared by the whole-body and the streaming reader so that both read and report alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvantile::container {

// gzip header fields (RFC 1952, section 2.3).
inline constexpr uint8_t kId1 = 0x1f;
inline constexpr uint8_t kId2 = 0x8b;
inline constexpr uint8_t kMethodDeflate = 8;
inline constexpr uint8_t kFlagHeaderCrc = 0x02;
inline constexpr uint8_t kFlagExtra = 0x04;
inline constexpr uint8_t kFlagName = 0x08;
inline constexpr uint8_t kFlagComment = 0x10;
inline constexpr uint8_t kFlagReserved = 0xe0;
inline constexpr size_t kFixedHeaderSize = 10;
inline constexpr size_t kTrailerSize = 8;

// The text of ErrEndOfInput, for the reader that ends where the input does.
inline constexpr std::string_view kEndOfInput = "EOF";
inline constexpr std::string_view kUnexpectedEnd = "unexpected EOF";
inline constexpr std::string_view kInvalidHeader = "gzip: invalid header";
inline constexpr std::string_view kInvalidChecksum = "gzip: invalid checksum";
inline constexpr std::string_view kCorruptInput = "flate: corrupt input";

}  // namespace morvantile::container
