// The browser interface's limits, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvantile::webui {

// The largest uploaded file; one byte more is refused.
inline constexpr uint64_t kUploadLimit = uint64_t{512} << 20;
// Form bytes held in memory while reading a seal, open, estimate, encode or decode request;
// larger file parts go to temporary files.
inline constexpr size_t kSealFormMemory = size_t{32} << 20;
// Form bytes held in memory while reading an identity installation.
inline constexpr size_t kInstallFormMemory = size_t{2} << 20;
// The shortest passphrase for sealing and for installing a protected identity.
inline constexpr size_t kMinPassphrase = 8;
// Body bytes of a route that takes no form, read and dropped before the reply; a longer body
// ends the connection.
inline constexpr uint64_t kIgnoredBodyLimit = uint64_t{1} << 20;
// Every request body, whatever it carries: past this the request is answered at once and its
// connection closed. Room for the largest file, every in-memory field and the form's framing.
inline constexpr uint64_t kBodyCeiling = kUploadLimit + kSealFormMemory + (uint64_t{1} << 20);
// Header and buffer memory of one connection.
inline constexpr size_t kConnectionMemory = size_t{128} << 10;

}  // namespace morvantile::webui
