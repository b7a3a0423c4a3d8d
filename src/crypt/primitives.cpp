#include "crypt/primitives.h"

#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <thread>

namespace morvantile::crypt {

void ensureSodium() {
  // sodium_init is idempotent and thread-safe; a failure leaves no usable random source.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

Status fillRandom(std::initializer_list<std::span<uint8_t>> buffers) {
  ensureSodium();
  // randombytes_buf reads the kernel's generator and aborts rather than return short output.
  for (std::span<uint8_t> buffer : buffers) {
    if (!buffer.empty()) randombytes_buf(buffer.data(), buffer.size());
  }
  return {};
}

Status fillRandom(std::span<uint8_t> buffer) {
  return fillRandom({buffer});
}

// ---- X25519 ----

Result<X25519KeyPair> ecdhX25519PrivateKey(std::span<const uint8_t> privateKey) {
  if (privateKey.size() != kX25519KeySize) {
    return fail(Error::plain(fmt::format("x25519: private key is {} bytes, expected {}",
                                         privateKey.size(), kX25519KeySize)));
  }
  ensureSodium();
  X25519KeyPair pair;
  std::copy(privateKey.begin(), privateKey.end(), pair.privateKey.data());
  if (crypto_scalarmult_curve25519_base(pair.publicKey.data(), pair.privateKey.data()) != 0) {
    return fail(Error::plain("x25519: private key yields no public key"));
  }
  return pair;
}

Result<X25519KeyPair> ecdhX25519Generate() {
  SecretArray<kX25519KeySize> scalar;
  if (auto st = fillRandom(scalar.span()); !st) return fail(st.error());
  return ecdhX25519PrivateKey(scalar.span());
}

Result<X25519PublicKey> ecdhX25519PublicKey(std::span<const uint8_t> bytes) {
  if (bytes.size() != kX25519KeySize) {
    return fail(Error::plain(
        fmt::format("x25519: public key is {} bytes, expected {}", bytes.size(), kX25519KeySize)));
  }
  X25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

Result<SecretArray<kX25519KeySize>> ecdhX25519(const SecretArray<kX25519KeySize>& privateKey,
                                               const X25519PublicKey& publicKey) {
  ensureSodium();
  SecretArray<kX25519KeySize> shared;
  // libsodium returns -1 exactly when the result is all zeros (a low-order public key).
  if (crypto_scalarmult_curve25519(shared.data(), privateKey.data(), publicKey.data()) != 0) {
    return fail(Error::plain("x25519: shared secret is all zeros (low-order public key)"));
  }
  return shared;
}

// ---- Ed25519 ----

Ed25519KeyPair ed25519FromSeed(std::span<const uint8_t, kEd25519SeedSize> seed) {
  ensureSodium();
  Ed25519KeyPair pair;
  crypto_sign_ed25519_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data());
  return pair;
}

std::array<uint8_t, kEd25519SignatureSize> ed25519Sign(
    const SecretArray<kEd25519PrivateKeySize>& privateKey, std::span<const uint8_t> message) {
  ensureSodium();
  std::array<uint8_t, kEd25519SignatureSize> signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(),
                               privateKey.data());
  return signature;
}

bool ed25519Verify(std::span<const uint8_t, kEd25519PublicKeySize> publicKey,
                   std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  ensureSodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             publicKey.data()) == 0;
}

// ---- XChaCha20-Poly1305 ----

void aeadSeal(std::span<const uint8_t, kAeadKeySize> key,
              std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> plaintext,
              std::span<const uint8_t> associatedData, std::span<uint8_t> out) {
  assert(out.size() == plaintext.size() + kAeadTagSize);
  ensureSodium();
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data(), &written, plaintext.data(), plaintext.size(), associatedData.data(),
      associatedData.size(), nullptr, nonce.data(), key.data());
  assert(written == out.size());
}

bool aeadOpen(std::span<const uint8_t, kAeadKeySize> key,
              std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> sealed,
              std::span<const uint8_t> associatedData, std::span<uint8_t> out) {
  if (sealed.size() < kAeadTagSize) return false;
  assert(out.size() == sealed.size() - kAeadTagSize);
  ensureSodium();
  unsigned long long written = 0;
  // libsodium checks the tag before it decrypts, so nothing unauthenticated reaches `out`.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, sealed.data(), sealed.size(), associatedData.data(),
          associatedData.size(), nonce.data(), key.data()) != 0) {
    wipe(out);
    return false;
  }
  return true;
}

// ---- SHA-2, HMAC, HKDF ----

std::array<uint8_t, kSha256Size> sha256(std::span<const uint8_t> data) {
  ensureSodium();
  std::array<uint8_t, kSha256Size> digest{};
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

std::array<uint8_t, kSha512Size> sha512(std::span<const uint8_t> data) {
  ensureSodium();
  std::array<uint8_t, kSha512Size> digest{};
  crypto_hash_sha512(digest.data(), data.data(), data.size());
  return digest;
}

Sha512::Sha512() {
  ensureSodium();
  crypto_hash_sha512_init(&state_);
}
Sha512::~Sha512() {
  wipe(&state_, sizeof state_);
}
void Sha512::update(std::span<const uint8_t> data) {
  crypto_hash_sha512_update(&state_, data.data(), data.size());
}
std::array<uint8_t, kSha512Size> Sha512::final() {
  std::array<uint8_t, kSha512Size> digest{};
  crypto_hash_sha512_final(&state_, digest.data());
  return digest;
}

HmacSha512::HmacSha512(std::span<const uint8_t> key) {
  ensureSodium();
  // The _init form hashes keys longer than a block, as HMAC requires; the one-shot form
  // would accept 32-byte keys only.
  crypto_auth_hmacsha512_init(&state_, key.data(), key.size());
}
HmacSha512::~HmacSha512() {
  wipe(&state_, sizeof state_);
}
void HmacSha512::update(std::span<const uint8_t> data) {
  crypto_auth_hmacsha512_update(&state_, data.data(), data.size());
}
SecretArray<kSha512Size> HmacSha512::final() {
  SecretArray<kSha512Size> tag;
  crypto_auth_hmacsha512_final(&state_, tag.data());
  return tag;
}

SecretArray<kSha512Size> hkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  static constexpr std::array<uint8_t, kSha512Size> kZeroSalt{};
  HmacSha512 mac(salt.empty() ? std::span<const uint8_t>(kZeroSalt) : salt);
  mac.update(ikm);
  return mac.final();
}

Status hkdfExpand(const SecretArray<kSha512Size>& prk, std::span<const uint8_t> info,
                  std::span<uint8_t> out) {
  if (out.size() > 255 * kSha512Size) {
    return fail(Error::plain(fmt::format("hkdf: {} bytes asked, at most {} can be derived",
                                         out.size(), 255 * kSha512Size)));
  }
  SecretArray<kSha512Size> block;
  size_t done = 0;
  for (uint8_t counter = 1; done < out.size(); ++counter) {
    HmacSha512 mac(prk.span());
    if (counter > 1) mac.update(block.span());
    mac.update(info);
    mac.update(std::span<const uint8_t>(&counter, 1));
    block = mac.final();
    const size_t take = std::min(kSha512Size, out.size() - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
  }
  return {};
}

Status hkdfSha512(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                  std::span<const uint8_t> info, std::span<uint8_t> out) {
  const SecretArray<kSha512Size> prk = hkdfExtract(salt, ikm);
  return hkdfExpand(prk, info, out);
}

// ---- Argon2id ----

Status argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                const Argon2idParams& params, std::span<uint8_t> out,
                std::span<const uint8_t> secret, std::span<const uint8_t> associatedData) {
  // libargon2 starts threads afresh for every slice, so more threads than cores only cost.
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 does not write through these pointers unless asked to clear them.
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : const_cast<uint8_t*>(secret.data());
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = associatedData.empty() ? nullptr : const_cast<uint8_t*>(associatedData.data());
  ctx.adlen = static_cast<uint32_t>(associatedData.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memoryKiB;
  ctx.lanes = params.lanes;
  ctx.threads = std::min(params.lanes, cores);
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out);
    return fail(Error::plain(fmt::format("argon2id: {}", argon2_error_message(rc))));
  }
  return {};
}

}  // namespace morvantile::crypt
