// Pure Ed25519 (RFC 8032) over a message that arrives in pieces and is never held whole.
//
// Signing reads the message twice: once for the deterministic nonce r = SHA-512(prefix ‖ M),
// once for the challenge k = SHA-512(R ‖ A ‖ M). The signature is the one ed25519Sign gives for
// the same message, byte for byte. Verification reads it once and reaches ed25519Verify's
// verdict for every input: the same refusals of non-canonical S, of small-order R and A and of
// non-canonical A, and the same cofactorless equation [S]B = R + [k]A compared on encodings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/secret.h"
#include "crypt/primitives.h"

namespace morvantile::crypt {

class Ed25519StreamSigner {
 public:
  // `privateKey` is the seed followed by the public key, as ed25519Sign takes it; it is copied.
  explicit Ed25519StreamSigner(const SecretArray<kEd25519PrivateKeySize>& privateKey);

  // First reading of the message.
  void nonceUpdate(std::span<const uint8_t> piece);
  // Ends the first reading: derives r and R.
  void beginChallenge();
  // Second reading of the message, the same bytes in the same order.
  void challengeUpdate(std::span<const uint8_t> piece);
  std::array<uint8_t, kEd25519SignatureSize> final();

 private:
  SecretArray<32> scalar_;  // a, reduced modulo the group order
  SecretArray<32> prefix_;  // second half of SHA-512(seed)
  std::array<uint8_t, kEd25519PublicKeySize> publicKey_{};
  SecretArray<32> nonce_;                 // r, reduced
  std::array<uint8_t, 32> commitment_{};  // R
  std::optional<Sha512> hash_;            // of the reading under way
};

class Ed25519StreamVerifier {
 public:
  // The signature may have any length; one that is not 64 bytes never verifies.
  Ed25519StreamVerifier(std::span<const uint8_t, kEd25519PublicKeySize> publicKey,
                        std::span<const uint8_t> signature);

  void update(std::span<const uint8_t> piece);
  bool verify();

 private:
  std::array<uint8_t, kEd25519PublicKeySize> publicKey_{};
  std::array<uint8_t, kEd25519SignatureSize> signature_{};
  bool wellSized_ = false;
  Sha512 hash_;
};

}  // namespace morvantile::crypt
