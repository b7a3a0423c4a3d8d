#include "crypt/ed25519_stream.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace morvantile::crypt {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

// The neutral element, (0, 1).
constexpr Bytes32 kIdentity = {1};

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The y coordinates, sign bit aside, that encode a point of order 1, 2, 4 or 8: 0, 1, the two
// y of the order-8 points, p − 1, and the non-canonical p and p + 1 (standing for 0 and 1).
constexpr Bytes32 kSmallOrder[] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

bool hasSmallOrder(const uint8_t* s) {
  Bytes32 y;
  std::memcpy(y.data(), s, 32);
  y[31] &= 0x7f;
  return std::find(std::begin(kSmallOrder), std::end(kSmallOrder), y) != std::end(kSmallOrder);
}

// Whether the y coordinate, sign bit aside, is below p = 2^255 − 19.
bool isCanonicalPoint(const uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// Whether the little-endian scalar is below the group order.
bool isCanonicalScalar(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[static_cast<size_t>(i)]) return s[i] < kOrder[static_cast<size_t>(i)];
  }
  return false;
}

bool isZero(const uint8_t* s) {
  uint8_t any = 0;
  for (int i = 0; i < 32; ++i) any |= s[i];
  return any == 0;
}

// SHA-512 output reduced modulo the group order.
void reduceDigest(uint8_t* out, std::array<uint8_t, 64> digest) {
  crypto_core_ed25519_scalar_reduce(out, digest.data());
  sodium_memzero(digest.data(), digest.size());
}

// [n]P for any point P on the curve, also one outside the prime-order subgroup, which the
// library's scalar multiplication refuses: plain double-and-add over the library's point
// addition. Only for public values (it is not constant-time). False when P is not on the curve.
bool multiplyAnyPoint(uint8_t* out, const uint8_t* n, const uint8_t* point) {
  Bytes32 acc = kIdentity;
  for (int bit = 255; bit >= 0; --bit) {
    if (crypto_core_ed25519_add(acc.data(), acc.data(), acc.data()) != 0) return false;
    if ((n[bit / 8] >> (bit % 8)) & 1) {
      if (crypto_core_ed25519_add(acc.data(), acc.data(), point) != 0) return false;
    }
  }
  std::memcpy(out, acc.data(), 32);
  return true;
}

}  // namespace

Ed25519StreamSigner::Ed25519StreamSigner(const SecretArray<kEd25519PrivateKeySize>& privateKey) {
  ensureSodium();
  SecretArray<64> expanded;
  crypto_hash_sha512(expanded.data(), privateKey.data(), kEd25519SeedSize);
  // The clamped scalar, reduced: the same value modulo the order as the one the one-shot
  // signature multiplies by.
  SecretArray<64> wide;
  std::memcpy(wide.data(), expanded.data(), 32);
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  crypto_core_ed25519_scalar_reduce(scalar_.data(), wide.data());
  std::memcpy(prefix_.data(), expanded.data() + 32, 32);
  std::memcpy(publicKey_.data(), privateKey.data() + kEd25519SeedSize, kEd25519PublicKeySize);
  hash_.emplace();
  hash_->update(prefix_.span());
}

void Ed25519StreamSigner::nonceUpdate(std::span<const uint8_t> piece) {
  hash_->update(piece);
}

void Ed25519StreamSigner::beginChallenge() {
  reduceDigest(nonce_.data(), hash_->final());
  // Fails only for r = 0, which a hash output reaches with probability 2^-252; R is then the
  // neutral element, as the one-shot signature would have it.
  if (crypto_scalarmult_ed25519_base_noclamp(commitment_.data(), nonce_.data()) != 0) {
    commitment_ = kIdentity;
  }
  hash_.emplace();
  hash_->update(commitment_);
  hash_->update(publicKey_);
}

void Ed25519StreamSigner::challengeUpdate(std::span<const uint8_t> piece) {
  hash_->update(piece);
}

std::array<uint8_t, kEd25519SignatureSize> Ed25519StreamSigner::final() {
  SecretArray<32> k, product;
  reduceDigest(k.data(), hash_->final());
  crypto_core_ed25519_scalar_mul(product.data(), k.data(), scalar_.data());
  std::array<uint8_t, kEd25519SignatureSize> signature{};
  std::memcpy(signature.data(), commitment_.data(), 32);
  crypto_core_ed25519_scalar_add(signature.data() + 32, product.data(), nonce_.data());
  return signature;
}

Ed25519StreamVerifier::Ed25519StreamVerifier(
    std::span<const uint8_t, kEd25519PublicKeySize> publicKey, std::span<const uint8_t> signature) {
  ensureSodium();
  std::copy(publicKey.begin(), publicKey.end(), publicKey_.begin());
  wellSized_ = signature.size() == kEd25519SignatureSize;
  if (wellSized_) std::copy(signature.begin(), signature.end(), signature_.begin());
  hash_.update(std::span<const uint8_t>(signature_).first(32));
  hash_.update(publicKey_);
}

void Ed25519StreamVerifier::update(std::span<const uint8_t> piece) {
  hash_.update(piece);
}

bool Ed25519StreamVerifier::verify() {
  if (!wellSized_) return false;
  const uint8_t* r = signature_.data();
  const uint8_t* s = signature_.data() + 32;
  const uint8_t* a = publicKey_.data();
  if (!isCanonicalScalar(s) || hasSmallOrder(r)) return false;
  if (!isCanonicalPoint(a) || hasSmallOrder(a)) return false;

  Bytes32 k, negA, kNegA, sB, check;
  reduceDigest(k.data(), hash_.final());
  // −A; fails when A is not on the curve.
  if (crypto_core_ed25519_sub(negA.data(), kIdentity.data(), a) != 0) return false;
  if (crypto_core_ed25519_is_valid_point(negA.data()) == 1) {
    // Refused only when the product is the neutral element (k = 0).
    if (crypto_scalarmult_ed25519_noclamp(kNegA.data(), k.data(), negA.data()) != 0)
      kNegA = kIdentity;
  } else if (!multiplyAnyPoint(kNegA.data(), k.data(), negA.data())) {
    return false;
  }
  if (isZero(s)) {
    sB = kIdentity;
  } else if (crypto_scalarmult_ed25519_base_noclamp(sB.data(), s) != 0) {
    return false;
  }
  if (crypto_core_ed25519_add(check.data(), kNegA.data(), sB.data()) != 0) return false;
  return std::memcmp(check.data(), r, 32) == 0;
}

}  // namespace morvantile::crypt
