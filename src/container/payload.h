// The payload format: a file's name, modification time, size and bytes (gzip-compressed when
// that makes them smaller), optionally signed with a hybrid signature, as one self-describing
// record. It is what the encryption layer seals; nothing else reads its bytes.
//
// Layout (all integers big-endian), n the name length and b the body length:
//   0        4     magic "MVPL"
//   4        1     version 1
//   5        1     compression: 0 stored as is, 1 gzip
//   6        1     flags: bit 0 set = signed, every other bit 0
//   7        2     name length n, at most 1024
//   9        n     the sanitised name, UTF-8
//   9+n      8     modification time, signed whole seconds since the Unix epoch
//   17+n     8     size of the original data, at most 2^40
//   25+n     8     body length b, at most 2^40
//   33+n     b     body
//   33+n+b   3200  signed only: the signer's public identity
//   3233+n+b 3373  signed only: the signature block over bytes [0, 33+n+b)
//
// All operations are pure and may run on several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "container/errors.h"
#include "container/name.h"
#include "crypt/identity.h"
#include "crypt/sign.h"

namespace morvantile::container {

inline constexpr std::array<uint8_t, 4> kMagic = {'M', 'V', 'P', 'L'};
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kFlagSigned = 0x01;
inline constexpr size_t kPrefixSize = 9;     // magic, version, compression, flags, n
inline constexpr size_t kMetadataSize = 24;  // time, size, body length
// Signed only: the signer's public form, then the signature block.
inline constexpr size_t kTrailerSize =
    crypt::kPublicIdentitySize + crypt::kSignatureBlockSize;  // 6573
inline constexpr uint64_t kSizeCeiling = uint64_t{1} << 40;

// How the body is stored.
enum class Compression : uint8_t {
  Stored = 0,
  Gzip = 1,
};

// A modification time in whole seconds since 1970-01-01 00:00:00 UTC. The zero time,
// 0001-01-01 00:00:00 UTC, means that no modification time is known.
using Time = std::chrono::sys_seconds;
inline constexpr Time kZeroTime{std::chrono::seconds{-62135596800}};

// What goes into a payload, and what came out of one.
struct Metadata {
  std::string Name;
  Time ModTime = kZeroTime;
  uint64_t Size = 0;  // ignored by PackWith: the data's length is written
  // On input to PackWith, anything but Stored asks for compression; on output, what was found.
  container::Compression Compression = container::Compression::Stored;
};

// Signing options of PackWith.
struct PackOptions {
  // Borrowed for the call; when present the payload is signed with it.
  const crypt::PrivateIdentity* Signer = nullptr;
  // Bound into the signature: the recipient identity's fingerprint for a container sealed to
  // an identity, 32 zero bytes for a passphrase container (and when nothing is signed).
  crypt::Fingerprint RecipientFingerprint{};
};

// What Open returns. Data is the caller's.
struct Payload {
  std::string Name;  // sanitised again on reading
  Time ModTime = kZeroTime;
  uint64_t Size = 0;
  container::Compression Compression = container::Compression::Stored;
  std::vector<uint8_t> Data;
  // The identity whose signature verified; absent for an unsigned payload.
  std::optional<crypt::PublicIdentity> Signer;
};

// Packs `data` under `metadata`, compressing when asked and when that makes the body strictly
// shorter, and signing with `options.Signer` when present. Errors come from compression
// ("container: ...") or signing (unchanged).
Result<std::vector<uint8_t>> PackWith(std::span<const uint8_t> data, const Metadata& metadata,
                                      const PackOptions& options);

// PackWith without a signer and with a zero recipient fingerprint.
Result<std::vector<uint8_t>> Pack(std::span<const uint8_t> data, const Metadata& metadata);

// Unpacks and checks a payload. `recipientFingerprint` must be the value given to PackWith for
// a signed payload to verify: the opening identity's fingerprint for a container sealed to an
// identity, zeros for a passphrase container. Fails with ErrMalformedPayload or
// ErrUnsupportedPayload, or with the identity or signature error unchanged; nothing is
// returned on failure.
Result<Payload> Open(std::span<const uint8_t> payload,
                     std::span<const uint8_t, crypt::kFingerprintSize> recipientFingerprint);

}  // namespace morvantile::container
