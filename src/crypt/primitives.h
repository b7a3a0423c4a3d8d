// Thin wrappers over libsodium and libargon2: the classical primitives of the container format.
//
// Every function is safe to call from several threads at once. Secrets come and go in
// `SecretArray` holders; buffers that receive output are owned by the caller and must have the
// documented size (a wrong size is a programming error and asserts).
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/error.h"
#include "common/secret.h"

namespace morvantile::crypt {

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;
inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 24;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kSha512Size = 64;

// Makes sure libsodium is initialised; every wrapper calls it, so callers never need to.
void ensureSodium();

// Fills each buffer in turn from the system's secure random source.
Status fillRandom(std::initializer_list<std::span<uint8_t>> buffers);
Status fillRandom(std::span<uint8_t> buffer);

// ---- X25519 (RFC 7748) ----

using X25519PublicKey = std::array<uint8_t, kX25519KeySize>;

struct X25519KeyPair {
  SecretArray<kX25519KeySize> privateKey;
  X25519PublicKey publicKey{};
};

// A fresh key pair from the secure random source.
Result<X25519KeyPair> ecdhX25519Generate();
// The key pair of a given 32-byte private scalar (clamped by the scalar multiplication).
Result<X25519KeyPair> ecdhX25519PrivateKey(std::span<const uint8_t> privateKey);
// Reads the 32-byte encoding of RFC 7748; refuses any other length.
Result<X25519PublicKey> ecdhX25519PublicKey(std::span<const uint8_t> bytes);
// X25519(private, public); an all-zero shared secret (a low-order public key) is refused.
Result<SecretArray<kX25519KeySize>> ecdhX25519(const SecretArray<kX25519KeySize>& privateKey,
                                               const X25519PublicKey& publicKey);

// ---- Ed25519 (RFC 8032, pure) ----

struct Ed25519KeyPair {
  SecretArray<kEd25519PrivateKeySize> privateKey;  // seed followed by the public key
  std::array<uint8_t, kEd25519PublicKeySize> publicKey{};
};

Ed25519KeyPair ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed);
std::array<uint8_t, kEd25519SignatureSize> ed25519Sign(
    const SecretArray<kEd25519PrivateKeySize>& privateKey, std::span<const uint8_t> message);
// False for a signature of another length and for every signature libsodium refuses; besides
// the RFC 8032 equation, libsodium refuses small-order public keys and R values, non-canonical
// public keys and R values, and S not below the group order.
bool ed25519Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey,
                   std::span<const uint8_t> message, std::span<const uint8_t> signature);

// ---- XChaCha20-Poly1305, IETF construction ----

// `out` must be exactly plaintext.size() + 16 bytes: the ciphertext followed by the tag.
void aeadSeal(std::span<const uint8_t, kAeadKeySize> key,
              std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> plaintext,
              std::span<const uint8_t> associatedData, std::span<uint8_t> out);
// `sealed` holds the ciphertext and tag; `out` must be exactly sealed.size() - 16 bytes. False
// when the input is shorter than a tag or does not authenticate; `out` is then zeroed.
bool aeadOpen(std::span<const uint8_t, kAeadKeySize> key,
              std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> sealed,
              std::span<const uint8_t> associatedData, std::span<uint8_t> out);

// ---- SHA-2, HMAC-SHA-512, HKDF-SHA-512 ----

std::array<uint8_t, kSha256Size> sha256(std::span<const uint8_t> data);
std::array<uint8_t, kSha512Size> sha512(std::span<const uint8_t> data);

// Incremental SHA-512; the state is wiped on destruction.
class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;
  void update(std::span<const uint8_t> data);
  std::array<uint8_t, kSha512Size> final();

 private:
  crypto_hash_sha512_state state_;
};

// HMAC-SHA-512 with a key of any length; the state is wiped on destruction.
class HmacSha512 {
 public:
  explicit HmacSha512(std::span<const uint8_t> key);
  ~HmacSha512();
  HmacSha512(const HmacSha512&) = delete;
  HmacSha512& operator=(const HmacSha512&) = delete;
  void update(std::span<const uint8_t> data);
  SecretArray<kSha512Size> final();

 private:
  crypto_auth_hmacsha512_state state_;
};

// HKDF (RFC 5869) with SHA-512. An empty salt stands for 64 zero bytes.
SecretArray<kSha512Size> hkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// Fails when more than 255 × 64 bytes are asked for.
Status hkdfExpand(const SecretArray<kSha512Size>& prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out);
Status hkdfSha512(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, std::span<uint8_t> out);

// ---- Argon2id, version 0x13 (RFC 9106), through libargon2 ----

struct Argon2idParams {
  uint32_t passes = 0;
  uint32_t memoryKiB = 0;
  uint32_t lanes = 0;
};

// Runs on as many threads as lanes, capped at the machine's core count (the result does not
// depend on the thread count). The container format uses no secret and no associated data;
// they exist for the published vectors.
Status argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                const Argon2idParams& params, std::span<uint8_t> out,
                std::span<const uint8_t> secret = {}, std::span<const uint8_t> associatedData = {});

}  // namespace morvantile::crypt
