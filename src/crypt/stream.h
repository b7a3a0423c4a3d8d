// The chunked authenticated stream: `Seal` and `Open`, the operations the rest of the system
// calls to encrypt and decrypt whole buffers.
//
// A container is the header followed by one record per chunk: a 4-byte big-endian length L,
// then L bytes of XChaCha20-Poly1305 output (ciphertext and 16-byte tag). Every chunk but the
// last holds exactly ChunkSize plaintext bytes; the last holds the rest (0 bytes only for an
// empty plaintext). Each chunk's nonce (prefix ‖ index ‖ last flag) and associated data
// (header hash ‖ index ‖ last flag) bind it to its position, to the end-of-stream mark and to
// the exact header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "crypt/errors.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace morvantile::crypt {

inline constexpr size_t kChunkOverhead = 20;  // length field and tag
inline constexpr uint64_t kMaxChunks = uint64_t{1} << 32;

// The number of chunks that `plaintextSize` bytes take (an empty plaintext still takes one).
constexpr uint64_t ChunkCount(uint64_t plaintextSize, uint32_t chunkSize = kDefaultChunkSize) {
  return plaintextSize == 0 ? 1 : (plaintextSize - 1) / chunkSize + 1;
}

// The exact length of the container that `Seal` makes of `plaintextSize` bytes: the header
// (kPassphraseHeaderSize or kHybridHeaderSize), then the plaintext with kChunkOverhead bytes
// per chunk. A signature, when one is added around the container, is not counted.
constexpr uint64_t SealedSize(uint64_t plaintextSize, size_t headerSize = kPassphraseHeaderSize,
                              uint32_t chunkSize = kDefaultChunkSize) {
  return headerSize + plaintextSize + kChunkOverhead * ChunkCount(plaintextSize, chunkSize);
}

struct SealOptions {
  std::span<const uint8_t> Passphrase;      // passphrase mode; borrowed for the call
  std::optional<PublicIdentity> Recipient;  // hybrid mode
  KDFParams KDF;                            // ignored in hybrid mode
  uint32_t ChunkSize = 0;                   // 0 takes 65536

  Status validate() const;
};

// Encrypts `plaintext` into a new container, allocated once at its exact size.
Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext, const SealOptions& options);

// Decrypts a whole container. The header's mode decides whether the passphrase or the identity
// (which may be null) is used. On any failure nothing but the error comes back.
Result<std::vector<uint8_t>> Open(std::span<const uint8_t> container,
                                  std::span<const uint8_t> passphrase,
                                  const PrivateIdentity* identity);

// The chunk cipher of one container, built once per seal or open.
class streamCipher {
 public:
  std::array<uint8_t, 24> nonce(uint32_t index, bool last) const;
  std::array<uint8_t, 37> associatedData(uint32_t index, bool last) const;
  // Writes the ciphertext and tag of `chunk` into `out` (chunk.size() + 16 bytes).
  void seal(std::span<const uint8_t> chunk, uint32_t index, bool last,
            std::span<uint8_t> out) const;
  // Writes the plaintext into `out` (sealed.size() - 16 bytes); false when it does not
  // authenticate.
  bool open(std::span<const uint8_t> sealed, uint32_t index, bool last,
            std::span<uint8_t> out) const;

 private:
  friend Result<streamCipher> newChunkWriter(const Header& header, const MasterKey& masterKey);
  streamCipher() = default;

  StreamKey aead_;  // the XChaCha20-Poly1305 key; libsodium takes it on every call
  std::array<uint8_t, kNoncePrefixSize> noncePrefix_{};
  std::array<uint8_t, 32> headerHash_{};
};

Result<streamCipher> newChunkWriter(const Header& header, const MasterKey& masterKey);

}  // namespace morvantile::crypt
