#include "crypt/identity.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "crypt/identity_keys.h"
#include "crypt/primitives.h"

namespace morvantile::crypt {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error illegalBase64(size_t offset) {
  return Error::detail(ErrMalformedIdentity,
                       fmt::format("base64: illegal base64 data at input byte {}", offset));
}

// Unpadded URL-safe base64; CR and LF are skipped. Offsets in messages count in `text`.
Result<SecretBytes> base64Decode(std::string_view text) {
  size_t symbols = 0;
  for (char c : text) {
    if (c != '\r' && c != '\n') ++symbols;
  }
  // A lone symbol in the last quantum carries fewer than 8 bits.
  const size_t outSize = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
  SecretBytes out(outSize);
  uint32_t acc = 0;
  size_t held = 0, written = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const int v = base64Value(c);
    if (v < 0) return fail(illegalBase64(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++held == 4) {
      out[written++] = static_cast<uint8_t>(acc >> 16);
      out[written++] = static_cast<uint8_t>(acc >> 8);
      out[written++] = static_cast<uint8_t>(acc);
      acc = 0;
      held = 0;
    }
  }
  // A lone final symbol is reported at the last input byte, line breaks included.
  if (held == 1) return fail(illegalBase64(text.size() - 1));
  if (held == 2) {
    out[written++] = static_cast<uint8_t>(acc >> 4);
  } else if (held == 3) {
    out[written++] = static_cast<uint8_t>(acc >> 10);
    out[written++] = static_cast<uint8_t>(acc >> 2);
  }
  acc = 0;
  return out;
}

std::string hexDigits(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

PrivateIdentity finish(SecretArray<kX25519KeySize> x25519, const X25519PublicKey& x25519Pub,
                       SecretArray<mlkem::kSeedSize> mlkemSeed, mlkem::DecapsulationKey kem,
                       SecretArray<kEd25519SeedSize> edSeed,
                       SecretArray<mldsa::kSeedSize> dsaSeed) {
  Ed25519KeyPair ed = ed25519FromSeed(edSeed.span());
  mldsa::PrivateKey dsa = mldsa::PrivateKey::fromSeed(dsaSeed.span());
  auto pub = std::make_shared<const PublicKeys>(x25519Pub, kem.encapsulationKey(), ed.publicKey,
                                                dsa.publicKey());
  auto keys = std::make_unique<PrivateKeys>(std::move(x25519), std::move(mlkemSeed), std::move(kem),
                                            std::move(edSeed), std::move(dsaSeed),
                                            std::move(ed.privateKey), std::move(dsa));
  return PrivateIdentity(std::move(keys), PublicIdentity(std::move(pub)));
}

Result<PublicIdentity> publicIdentityFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPublicIdentitySize) {
    return fail(ErrMalformedIdentity, fmt::format("public identity is {} bytes, expected {}",
                                                  bytes.size(), kPublicIdentitySize));
  }
  auto x = ecdhX25519PublicKey(bytes.subspan(0, 32));
  if (!x) return fail(ErrMalformedIdentity, fmt::format("X25519 component: {}", x.error().text()));
  auto kem = mlkem::EncapsulationKey::parse(bytes.subspan(32, mlkem::kEncapsulationKeySize));
  if (!kem) {
    return fail(ErrMalformedIdentity, fmt::format("ML-KEM component: {}", kem.error().text()));
  }
  std::array<uint8_t, kEd25519PublicKeySize> ed{};
  std::copy_n(bytes.begin() + 1216, ed.size(), ed.begin());
  auto dsa = mldsa::PublicKey::parse(bytes.subspan(1248, mldsa::kPublicKeySize));
  if (!dsa) {
    return fail(ErrMalformedIdentity, fmt::format("ML-DSA component: {}", dsa.error().text()));
  }
  return PublicIdentity(std::make_shared<const PublicKeys>(*x, *kem, ed, *dsa));
}

}  // namespace

PublicKeys::PublicKeys(const X25519PublicKey& x, const mlkem::EncapsulationKey& kem,
                       const std::array<uint8_t, kEd25519PublicKeySize>& ed,
                       const mldsa::PublicKey& dsa)
    : x25519(x), mlkem(kem), ed25519(ed), mldsa(dsa) {
  auto out = bytes.begin();
  out = std::copy(x25519.begin(), x25519.end(), out);
  out = std::copy(mlkem.bytes().begin(), mlkem.bytes().end(), out);
  out = std::copy(ed25519.begin(), ed25519.end(), out);
  std::copy(mldsa.bytes().begin(), mldsa.bytes().end(), out);
  fingerprint = sha256(bytes);
}

std::string base64Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (bytes.size() - i == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
  } else if (bytes.size() - i == 2) {
    const uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

Result<SecretBytes> decodeToken(std::string_view text, std::string_view prefix) {
  text = trimSpace(text);
  if (!text.starts_with(prefix)) {
    return fail(ErrMalformedIdentity, fmt::format("expected the \"{}\" prefix", prefix));
  }
  return base64Decode(text.substr(prefix.size()));
}

// ---- PublicIdentity ----

std::span<const uint8_t, kPublicIdentitySize> PublicIdentity::Bytes() const {
  return keys_->bytes;
}

const crypt::Fingerprint& PublicIdentity::Fingerprint() const {
  return keys_->fingerprint;
}

std::string PublicIdentity::String() const {
  return std::string(kPublicPrefix) + base64Encode(keys_->bytes);
}

std::string PublicIdentity::Short() const {
  const std::string h = hexDigits(std::span<const uint8_t>(keys_->fingerprint.data(), 8));
  return fmt::format("{}-{}-{}-{}", h.substr(0, 4), h.substr(4, 4), h.substr(8, 4),
                     h.substr(12, 4));
}

bool operator==(const PublicIdentity& a, const PublicIdentity& b) {
  return a.keys_ == b.keys_ || a.keys_->bytes == b.keys_->bytes;
}

// ---- PrivateIdentity ----

PrivateIdentity::PrivateIdentity(std::unique_ptr<PrivateKeys> keys, PublicIdentity pub)
    : keys_(std::move(keys)), public_(std::move(pub)) {}
PrivateIdentity::~PrivateIdentity() = default;
PrivateIdentity::PrivateIdentity(PrivateIdentity&&) noexcept = default;
PrivateIdentity& PrivateIdentity::operator=(PrivateIdentity&&) noexcept = default;

SecretArray<kPrivateIdentitySize> PrivateIdentity::Bytes() const {
  SecretArray<kPrivateIdentitySize> out;
  uint8_t* p = out.data();
  p = std::copy_n(keys_->x25519.data(), 32, p);
  p = std::copy_n(keys_->mlkemSeed.data(), 64, p);
  p = std::copy_n(keys_->ed25519Seed.data(), 32, p);
  std::copy_n(keys_->mldsaSeed.data(), 32, p);
  return out;
}

SecretBytes PrivateIdentity::String() const {
  const SecretArray<kPrivateIdentitySize> raw = Bytes();
  std::string encoded = base64Encode(raw.span());
  SecretBytes text(kSecretPrefix.size() + encoded.size());
  std::copy(kSecretPrefix.begin(), kSecretPrefix.end(), text.data());
  std::copy(encoded.begin(), encoded.end(), text.data() + kSecretPrefix.size());
  wipe(encoded.data(), encoded.size());
  return text;
}

PrivateIdentity PrivateIdentity::clone() const {
  return finish(keys_->x25519.clone(), public_.keys().x25519, keys_->mlkemSeed.clone(),
                mlkem::DecapsulationKey::fromSeed(keys_->mlkemSeed.span()),
                keys_->ed25519Seed.clone(), keys_->mldsaSeed.clone());
}

// ---- generation and parsing ----

Result<PrivateIdentity> GenerateIdentity() {
  auto x = ecdhX25519Generate();
  if (!x) return fail(Error::wrap("crypt: generating X25519 key", x.error()));
  SecretArray<mlkem::kSeedSize> kemSeed;
  if (auto st = fillRandom(kemSeed.span()); !st) {
    return fail(Error::wrap("crypt: generating ML-KEM-768 key", st.error()));
  }
  mlkem::DecapsulationKey kem = mlkem::DecapsulationKey::fromSeed(kemSeed.span());
  SecretArray<kEd25519SeedSize> edSeed;
  SecretArray<mldsa::kSeedSize> dsaSeed;
  if (auto st = fillRandom({edSeed.span(), dsaSeed.span()}); !st) {
    return fail(Error::wrap("crypt: reading system randomness", st.error()));
  }
  return finish(std::move(x->privateKey), x->publicKey, std::move(kemSeed), std::move(kem),
                std::move(edSeed), std::move(dsaSeed));
}

Result<PublicIdentity> ParsePublicIdentityBytes(std::span<const uint8_t> bytes) {
  return publicIdentityFromBytes(bytes);
}

Result<PublicIdentity> ParsePublicIdentity(std::string_view text) {
  auto raw = decodeToken(text, kPublicPrefix);
  if (!raw) return fail(raw.error());
  return publicIdentityFromBytes(raw->span());
}

Result<PrivateIdentity> ParsePrivateIdentity(std::string_view text) {
  auto raw = decodeToken(text, kSecretPrefix);
  if (!raw) return fail(raw.error());
  const std::span<const uint8_t> b = raw->span();
  if (b.size() != kPrivateIdentitySize) {
    return fail(ErrMalformedIdentity, fmt::format("private identity is {} bytes, expected {}",
                                                  b.size(), kPrivateIdentitySize));
  }
  auto x = ecdhX25519PrivateKey(b.subspan(0, 32));
  if (!x) return fail(ErrMalformedIdentity, fmt::format("X25519 component: {}", x.error().text()));
  auto kem = mlkem::DecapsulationKey::fromSeedBytes(b.subspan(32, 64));
  if (!kem) {
    return fail(ErrMalformedIdentity, fmt::format("ML-KEM component: {}", kem.error().text()));
  }
  return finish(std::move(x->privateKey), x->publicKey,
                SecretArray<mlkem::kSeedSize>(b.subspan<32, 64>()), std::move(*kem),
                SecretArray<kEd25519SeedSize>(b.subspan<96, 32>()),
                SecretArray<mldsa::kSeedSize>(b.subspan<128, 32>()));
}

}  // namespace morvantile::crypt
