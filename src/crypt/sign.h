// Hybrid signatures: one Ed25519 and one ML-DSA-65 signature over the same message, both of
// which must verify.
//
// The signed message M is "morvantile/v1 payload signature" (31 bytes) ‖ the signer's 3200-byte
// public form ‖ the 32-byte recipient value (the fingerprint of the identity a container is
// sealed to, or 32 zero bytes for a passphrase container) ‖ the caller's message. The block is
// the Ed25519 signature of M (64 bytes) followed by the ML-DSA-65 signature of M with the
// context string "morvantile/v1 payload signature" (3309 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "crypt/errors.h"
#include "crypt/identity.h"

namespace morvantile::crypt {

inline constexpr size_t kSignatureBlockSize = 3373;
inline constexpr std::string_view kSignatureLabel = "morvantile/v1 payload signature";

using SignatureBlock = std::array<uint8_t, kSignatureBlockSize>;

// Signs with the Ed25519 key (deterministic) and the ML-DSA-65 key (hedged with fresh
// randomness). `signer` may be null, which fails.
Result<SignatureBlock> Sign(std::span<const uint8_t> message, const PrivateIdentity* signer,
                            std::span<const uint8_t, kFingerprintSize> recipient);

// Empty when both halves verify; otherwise an error of kind ErrBadSignature naming the first
// failed check.
Status Verify(std::span<const uint8_t> message, const PublicIdentity& signer,
              std::span<const uint8_t, kFingerprintSize> recipient, std::span<const uint8_t> block);

class Ed25519StreamSigner;
class Ed25519StreamVerifier;
namespace mldsa {
class MessageHasher;
}

// Sign for a message that is read twice, in pieces, and never held whole: the caller's message
// is fed once to both first-reading halves (which may run on two threads at once, each with its
// own reading), then once more to `second`. The block is the one Sign makes for the same
// message, signer and recipient (the Ed25519 half byte for byte; the ML-DSA half is hedged).
// The signer is borrowed until `finish`.
class SignStream {
 public:
  // "crypt: signing needs a private identity" without a signer.
  static Result<std::unique_ptr<SignStream>> New(
      const PrivateIdentity* signer, std::span<const uint8_t, kFingerprintSize> recipient);
  ~SignStream();

  void firstEd25519(std::span<const uint8_t> piece);
  void firstMlDsa(std::span<const uint8_t> piece);
  void first(std::span<const uint8_t> piece) {
    firstEd25519(piece);
    firstMlDsa(piece);
  }
  // Ends the first reading and makes the ML-DSA half ("crypt: ML-DSA signing: %w").
  Status beginSecond();
  void second(std::span<const uint8_t> piece);
  SignatureBlock finish();

 private:
  SignStream() = default;
  const PrivateIdentity* signer_ = nullptr;
  Fingerprint recipient_{};
  std::unique_ptr<Ed25519StreamSigner> ed_;
  std::unique_ptr<mldsa::MessageHasher> mu_;
  std::array<uint8_t, kSignatureBlockSize - 64> dsa_{};
};

// Verify for a message read once, in pieces: the two halves' hashing may run on two threads
// at once, each with its own reading. `finish` returns what Verify returns for the same
// message, in the same order of checks.
class VerifyStream {
 public:
  VerifyStream(const PublicIdentity& signer, std::span<const uint8_t, kFingerprintSize> recipient,
               std::span<const uint8_t> block);
  ~VerifyStream();

  void updateEd25519(std::span<const uint8_t> piece);
  void updateMlDsa(std::span<const uint8_t> piece);
  void update(std::span<const uint8_t> piece) {
    updateEd25519(piece);
    updateMlDsa(piece);
  }
  Status finish();

 private:
  const PublicIdentity& signer_;
  std::vector<uint8_t> block_;
  std::unique_ptr<Ed25519StreamVerifier> ed_;
  std::unique_ptr<mldsa::MessageHasher> mu_;
};

// The signed message M (exposed for tests).
std::vector<uint8_t> signedMessage(const PublicIdentity& signer,
                                   std::span<const uint8_t, kFingerprintSize> recipient,
                                   std::span<const uint8_t> message);

}  // namespace morvantile::crypt
