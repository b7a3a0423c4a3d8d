// ML-DSA-65 (FIPS 204): key generation from a 32-byte seed, pure signing with a context string
// (hedged, or with caller-given randomness for tests), and verification.
//
// Keys and signatures use the standard's encodings: public key 1952 bytes, expanded private
// key 4032 bytes, signature 3309 bytes. Signing and key generation branch on secret data only
// in the rejection loop's accept/reject decision (public by design) and in how many hash bytes
// the rejection samplers consume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/secret.h"
#include "crypt/pq/keccak.h"

namespace morvantile::crypt::mldsa {

inline constexpr size_t kSeedSize = 32, kPublicKeySize = 1952, kPrivateKeySize = 4032,
                        kSignatureSize = 3309, kMaxContextSize = 255;

inline constexpr ErrorKind ErrInvalidKey{"mldsa: invalid public key"};
inline constexpr ErrorKind ErrInvalidPrivateKey{"mldsa: invalid private key"};
inline constexpr ErrorKind ErrContextTooLong{"mldsa: context longer than 255 bytes"};

class PrivateKey;

// A parsed public key. Every 1952-byte string is a valid encoding; the key also keeps
// tr = H(pk), which every verification needs.
class PublicKey {
 public:
  static Result<PublicKey> parse(std::span<const uint8_t> bytes);  // exactly 1952 bytes
  std::span<const uint8_t, kPublicKeySize> bytes() const { return bytes_; }
  std::span<const uint8_t, 64> hash() const { return tr_; }

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.bytes_ == b.bytes_; }

 private:
  friend class PrivateKey;
  PublicKey() = default;
  static PublicKey fromBytes(std::span<const uint8_t, kPublicKeySize> bytes);

  std::array<uint8_t, kPublicKeySize> bytes_{};
  std::array<uint8_t, 64> tr_{};
};

// A private key in its expanded form, with its public key. Move-only; the expanded key is
// wiped when the holder goes away.
class PrivateKey {
 public:
  // KeyGen_internal(ξ).
  static PrivateKey fromSeed(std::span<const uint8_t, kSeedSize> xi);
  // An expanded key (4032 bytes). Its secret vectors must be in range, and t0 and tr must be
  // those its own ρ, s1 and s2 give; otherwise ErrInvalidPrivateKey.
  static Result<PrivateKey> fromExpanded(std::span<const uint8_t> sk);

  const PublicKey& publicKey() const { return publicKey_; }
  std::span<const uint8_t, kPrivateKeySize> expanded() const { return expanded_.span(); }

  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;

 private:
  PrivateKey() = default;

  SecretArray<kPrivateKeySize> expanded_;
  PublicKey publicKey_;
};

using Signature = std::array<uint8_t, kSignatureSize>;

// ML-DSA.Sign: M' = 0 ‖ len(ctx) ‖ ctx ‖ M, hedged with 32 fresh random bytes.
Result<Signature> sign(const PrivateKey& sk, std::span<const uint8_t> message,
                       std::span<const uint8_t> context);
// The same with caller-given randomness; 32 zero bytes give the deterministic variant.
Result<Signature> signWithRandomness(const PrivateKey& sk, std::span<const uint8_t> message,
                                     std::span<const uint8_t> context,
                                     std::span<const uint8_t, 32> rnd);
// Sign_internal over an already framed M' (tests of the internal interface).
Result<Signature> signInternal(const PrivateKey& sk, std::span<const uint8_t> mprime,
                               std::span<const uint8_t, 32> rnd);

// ML-DSA.Verify. False on any fault: wrong signature length, context too long, malformed hint
// encoding, z out of bounds, or a challenge mismatch.
bool verify(const PublicKey& pk, std::span<const uint8_t> message, std::span<const uint8_t> context,
            std::span<const uint8_t> signature);
bool verifyInternal(const PublicKey& pk, std::span<const uint8_t> mprime,
                    std::span<const uint8_t> signature);

// The message representative μ = H(tr ‖ M', 64) of pure ML-DSA, M' = 0 ‖ len(ctx) ‖ ctx ‖ M,
// absorbed from M in pieces, so that a message of any length is signed or verified without
// being held: signMu and verifyMu then give exactly what sign and verify give for the whole M.
class MessageHasher {
 public:
  // `tr` is the key's H(pk) (PublicKey::hash). A context above 255 bytes fails.
  static Result<MessageHasher> New(std::span<const uint8_t, 64> tr,
                                   std::span<const uint8_t> context);
  void update(std::span<const uint8_t> piece);
  std::array<uint8_t, 64> final();

 private:
  MessageHasher() = default;
  pq::Keccak sponge_ = pq::Keccak::shake256();
};

// Sign from μ, hedged with 32 fresh random bytes, or with caller-given randomness.
Result<Signature> signMu(const PrivateKey& sk, std::span<const uint8_t, 64> mu);
Result<Signature> signMuWithRandomness(const PrivateKey& sk, std::span<const uint8_t, 64> mu,
                                       std::span<const uint8_t, 32> rnd);
// Verify from μ.
bool verifyMu(const PublicKey& pk, std::span<const uint8_t, 64> mu,
              std::span<const uint8_t> signature);

}  // namespace morvantile::crypt::mldsa
