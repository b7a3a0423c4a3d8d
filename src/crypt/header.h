// The sealed container header and key establishment.
//
// Byte format (big-endian integers):
//   0   4  magic "MVT1"          4  1  format version 1     5  1  Mode
//   6   1  Suite                 7  1  flags, 0             8  4  ChunkSize
//   12 19  nonce prefix
// passphrase mode (56 bytes in all):
//   31 16  Argon2id salt        47  4  passes               51  4  memory, KiB   55 1 lanes
// hybrid mode (1183 bytes in all):
//   31 32  recipient fingerprint  63 32  ephemeral X25519 key  95 1088  ML-KEM-768 ciphertext
//
// The marshalled bytes feed the stream key and the associated data of every chunk, so a header
// is always reproduced byte for byte from its fields. `Header` is a plain value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "crypt/errors.h"
#include "crypt/identity.h"

namespace morvantile::crypt {

// Where the master key comes from. Other values can be held (and are refused).
enum Mode : uint8_t {
  ModePassphrase = 1,
  ModeHybrid = 2,
};

enum Suite : uint8_t {
  SuiteXChaCha20Poly1305 = 1,
};

inline constexpr size_t kCommonPrefixSize = 31;
inline constexpr size_t kPassphraseHeaderSize = 56;
inline constexpr size_t kHybridHeaderSize = 1183;
inline constexpr size_t kNoncePrefixSize = 19;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kKemCiphertextSize = 1088;
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr uint32_t kMinChunkSize = 1024;
inline constexpr uint32_t kMaxChunkSize = 16777216;
inline constexpr uint32_t kDefaultChunkSize = 65536;
inline constexpr uint32_t kMaxArgonTime = 16;
inline constexpr uint32_t kMaxArgonMemory = 2097152;   // KiB
inline constexpr uint32_t kMinArgonMemoryPerLane = 8;  // KiB

inline constexpr std::string_view kTranscriptLabel = "morvantile/v1 hybrid transcript";
inline constexpr std::string_view kHybridMasterLabel = "morvantile/v1 hybrid master";
inline constexpr std::string_view kStreamKeyLabel = "morvantile/v1 stream key";
inline constexpr size_t kTranscriptSize = 4351;

using MasterKey = SecretArray<32>;
using StreamKey = SecretArray<32>;

// The Argon2id settings a sealer chooses; a field of 0 takes its default.
struct KDFParams {
  uint32_t Time = 0;    // passes; default 3
  uint32_t Memory = 0;  // KiB; default 131072
  uint8_t Lanes = 0;    // default 4

  KDFParams withDefaults() const;
};

struct Header {
  crypt::Mode Mode = ModePassphrase;
  crypt::Suite Suite = SuiteXChaCha20Poly1305;
  uint32_t ChunkSize = 0;
  std::array<uint8_t, kNoncePrefixSize> noncePrefix{};
  std::array<uint8_t, kSaltSize> argonSalt{};  // passphrase mode
  uint32_t argonTime = 0;                      // passphrase mode
  uint32_t argonMemory = 0;                    // passphrase mode, KiB
  uint8_t argonLanes = 0;                      // passphrase mode
  Fingerprint recipient{};                     // hybrid mode
  std::array<uint8_t, 32> ephemeralPub{};      // hybrid mode
  std::vector<uint8_t> kemCipher;              // hybrid mode, 1088 bytes

  // 56 for passphrase mode, 1183 for hybrid mode, 0 for any other mode.
  size_t Size() const;
  Result<std::vector<uint8_t>> MarshalBinary() const;

  // Argon2id of the passphrase with the header's salt and costs.
  Result<MasterKey> passphraseMasterKey(std::span<const uint8_t> passphrase) const;
  // Checks that the header is addressed to the identity, then agrees the master key.
  Result<MasterKey> openHybridHeader(const PrivateIdentity& identity) const;
  // HKDF-SHA-512 of the master key, salted with the SHA-256 of the marshalled header.
  Result<StreamKey> streamKey(const MasterKey& masterKey) const;
  // SHA-256 of the marshalled header.
  Result<std::array<uint8_t, 32>> headerHash() const;
};

struct ParsedHeader {
  Header header;
  size_t consumed = 0;  // where the chunk stream begins
};

// Reads a header from the start of `data`, which may hold a whole container. The header owns
// copies of its fields.
Result<ParsedHeader> ParseHeader(std::span<const uint8_t> data);

struct NewHeader {
  Header header;
  MasterKey masterKey;
};

// Passphrase mode: checks and stores the settings, draws a nonce prefix and salt, derives the
// master key. The chunk size is stored as given.
Result<NewHeader> newPassphraseHeader(std::span<const uint8_t> passphrase, uint32_t chunkSize,
                                      KDFParams settings);
// Hybrid mode: an ephemeral X25519 exchange and an ML-KEM-768 encapsulation to the recipient.
Result<NewHeader> newHybridHeader(const PublicIdentity& recipient, uint32_t chunkSize);

Result<MasterKey> hybridMasterKey(const SecretArray<32>& x25519Secret,
                                  const SecretArray<32>& mlkemSecret,
                                  std::span<const uint8_t, kPublicIdentitySize> recipientPublic,
                                  std::span<const uint8_t, 32> ephemeralPub,
                                  std::span<const uint8_t> kemCipher);

// The opener's choice by the header's mode alone; `identity` may be null.
Result<MasterKey> masterKeyFor(const Header& header, std::span<const uint8_t> passphrase,
                               const PrivateIdentity* identity);

}  // namespace morvantile::crypt
