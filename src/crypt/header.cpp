#include "crypt/header.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/endian.h"
#include "crypt/identity_keys.h"
#include "crypt/primitives.h"

namespace morvantile::crypt {

namespace {

constexpr std::array<uint8_t, 4> kMagic{'M', 'V', 'T', '1'};

std::span<const uint8_t> ascii(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Error randomnessError(const Error& cause) {
  return Error::wrap("crypt: reading system randomness", cause);
}

}  // namespace

KDFParams KDFParams::withDefaults() const {
  KDFParams p = *this;
  if (p.Time == 0) p.Time = 3;
  if (p.Memory == 0) p.Memory = 131072;
  if (p.Lanes == 0) p.Lanes = 4;
  return p;
}

// ---- the byte format ----

size_t Header::Size() const {
  switch (Mode) {
    case ModePassphrase:
      return kPassphraseHeaderSize;
    case ModeHybrid:
      return kHybridHeaderSize;
    default:
      return 0;
  }
}

Result<std::vector<uint8_t>> Header::MarshalBinary() const {
  const size_t expected = Size();
  if (expected == 0) {
    return fail(ErrUnsupportedContainer,
                fmt::format("unknown mode {}", static_cast<unsigned>(Mode)));
  }
  std::vector<uint8_t> out;
  out.reserve(std::max(expected, kCommonPrefixSize + 64 + kemCipher.size()));
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kFormatVersion);
  out.push_back(Mode);
  out.push_back(Suite);
  out.push_back(0);
  appendBE(out, ChunkSize);
  out.insert(out.end(), noncePrefix.begin(), noncePrefix.end());
  if (Mode == ModePassphrase) {
    out.insert(out.end(), argonSalt.begin(), argonSalt.end());
    appendBE(out, argonTime);
    appendBE(out, argonMemory);
    out.push_back(argonLanes);
  } else {
    out.insert(out.end(), recipient.begin(), recipient.end());
    out.insert(out.end(), ephemeralPub.begin(), ephemeralPub.end());
    out.insert(out.end(), kemCipher.begin(), kemCipher.end());
  }
  if (out.size() != expected) {
    return fail(Error::plain(fmt::format(
        "crypt: internal header size mismatch: built {}, expected {}", out.size(), expected)));
  }
  return out;
}

Result<ParsedHeader> ParseHeader(std::span<const uint8_t> data) {
  if (data.size() < kCommonPrefixSize) {
    return fail(ErrMalformedHeader,
                fmt::format("{} bytes is shorter than the common prefix", data.size()));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), data.begin())) {
    return fail(ErrMalformedHeader, "bad magic");
  }
  if (data[4] != kFormatVersion) {
    return fail(ErrUnsupportedContainer,
                fmt::format("format version {}, this build reads {}", data[4], kFormatVersion));
  }
  if (data[7] != 0) {
    return fail(ErrUnsupportedContainer,
                fmt::format("reserved flags byte is {:#x}, expected 0", data[7]));
  }
  if (data[6] != SuiteXChaCha20Poly1305) {
    return fail(ErrUnsupportedContainer, fmt::format("cipher suite {}", data[6]));
  }
  ParsedHeader parsed;
  Header& h = parsed.header;
  h.Mode = static_cast<crypt::Mode>(data[5]);
  h.Suite = static_cast<crypt::Suite>(data[6]);
  h.ChunkSize = loadBE<uint32_t>(data.data() + 8);
  if (h.ChunkSize < kMinChunkSize || h.ChunkSize > kMaxChunkSize) {
    return fail(ErrMalformedHeader, fmt::format("chunk size {} is outside [{}, {}]", h.ChunkSize,
                                                kMinChunkSize, kMaxChunkSize));
  }
  std::copy_n(data.begin() + 12, kNoncePrefixSize, h.noncePrefix.begin());
  switch (h.Mode) {
    case ModePassphrase: {
      if (data.size() < kPassphraseHeaderSize) {
        return fail(ErrMalformedHeader, "truncated passphrase header");
      }
      std::copy_n(data.begin() + 31, kSaltSize, h.argonSalt.begin());
      h.argonTime = loadBE<uint32_t>(data.data() + 47);
      h.argonMemory = loadBE<uint32_t>(data.data() + 51);
      h.argonLanes = data[55];
      if (h.argonTime == 0 || h.argonLanes == 0) {
        return fail(ErrMalformedHeader, "Argon2id time and lanes must be non-zero");
      }
      if (h.argonTime > kMaxArgonTime) {
        return fail(ErrMalformedHeader,
                    fmt::format("header asks for {} Argon2id passes, refusing above {}",
                                h.argonTime, kMaxArgonTime));
      }
      const uint32_t minimum = kMinArgonMemoryPerLane * h.argonLanes;
      if (h.argonMemory < minimum) {
        return fail(ErrMalformedHeader,
                    fmt::format("Argon2id memory {} KiB is below the {} KiB minimum for {} lanes",
                                h.argonMemory, minimum, h.argonLanes));
      }
      if (h.argonMemory > kMaxArgonMemory) {
        return fail(ErrMalformedHeader,
                    fmt::format("header asks for {} KiB of Argon2id memory, refusing above {} KiB",
                                h.argonMemory, kMaxArgonMemory));
      }
      parsed.consumed = kPassphraseHeaderSize;
      return parsed;
    }
    case ModeHybrid: {
      if (data.size() < kHybridHeaderSize) {
        return fail(ErrMalformedHeader, "truncated hybrid header");
      }
      std::copy_n(data.begin() + 31, kFingerprintSize, h.recipient.begin());
      std::copy_n(data.begin() + 63, h.ephemeralPub.size(), h.ephemeralPub.begin());
      h.kemCipher.assign(data.begin() + 95, data.begin() + kHybridHeaderSize);
      parsed.consumed = kHybridHeaderSize;
      return parsed;
    }
    default:
      return fail(ErrUnsupportedContainer, fmt::format("mode {}", data[5]));
  }
}

// ---- key establishment ----

Result<NewHeader> newPassphraseHeader(std::span<const uint8_t> passphrase, uint32_t chunkSize,
                                      KDFParams settings) {
  const KDFParams s = settings.withDefaults();
  if (s.Memory > kMaxArgonMemory) {
    return fail(Error::plain(fmt::format("crypt: Argon2id memory {} KiB exceeds the {} KiB ceiling",
                                         s.Memory, kMaxArgonMemory)));
  }
  if (s.Time > kMaxArgonTime) {
    return fail(Error::plain(fmt::format("crypt: Argon2id time {} exceeds the ceiling of {} passes",
                                         s.Time, kMaxArgonTime)));
  }
  const uint32_t minimum = kMinArgonMemoryPerLane * s.Lanes;
  if (s.Memory < minimum) {
    return fail(Error::plain(
        fmt::format("crypt: Argon2id memory {} KiB is below the {} KiB minimum for {} lanes",
                    s.Memory, minimum, s.Lanes)));
  }
  NewHeader made;
  Header& h = made.header;
  h.Mode = ModePassphrase;
  h.Suite = SuiteXChaCha20Poly1305;
  h.ChunkSize = chunkSize;
  h.argonTime = s.Time;
  h.argonMemory = s.Memory;
  h.argonLanes = s.Lanes;
  if (auto st = fillRandom({h.noncePrefix, h.argonSalt}); !st)
    return fail(randomnessError(st.error()));
  auto key = h.passphraseMasterKey(passphrase);
  if (!key) return fail(key.error());
  made.masterKey = std::move(*key);
  return made;
}

Result<MasterKey> Header::passphraseMasterKey(std::span<const uint8_t> passphrase) const {
  MasterKey key;
  if (auto st = argon2id(passphrase, argonSalt, {argonTime, argonMemory, argonLanes}, key.span());
      !st) {
    return fail(Error::wrap("crypt: deriving passphrase master key", st.error()));
  }
  return key;
}

Result<NewHeader> newHybridHeader(const PublicIdentity& recipient, uint32_t chunkSize) {
  const PublicKeys& to = recipient.keys();
  auto ephemeral = ecdhX25519Generate();
  if (!ephemeral)
    return fail(Error::wrap("crypt: generating ephemeral X25519 key", ephemeral.error()));
  auto shared = ecdhX25519(ephemeral->privateKey, to.x25519);
  if (!shared) return fail(Error::wrap("crypt: X25519 exchange", shared.error()));
  mlkem::Encapsulation enc = mlkem::encapsulate(to.mlkem);

  NewHeader made;
  Header& h = made.header;
  h.Mode = ModeHybrid;
  h.Suite = SuiteXChaCha20Poly1305;
  h.ChunkSize = chunkSize;
  h.recipient = recipient.Fingerprint();
  h.kemCipher.assign(enc.ciphertext.begin(), enc.ciphertext.end());
  h.ephemeralPub = ephemeral->publicKey;
  if (auto st = fillRandom(h.noncePrefix); !st) return fail(randomnessError(st.error()));
  auto key =
      hybridMasterKey(*shared, enc.sharedSecret, recipient.Bytes(), h.ephemeralPub, h.kemCipher);
  if (!key) return fail(key.error());
  made.masterKey = std::move(*key);
  return made;
}

Result<MasterKey> Header::openHybridHeader(const PrivateIdentity& identity) const {
  // Before any secret-key work, and in time independent of where the fingerprints differ.
  if (!constantTimeEqual(identity.Public().Fingerprint(), recipient)) return fail(ErrNotAddressed);
  auto eph = ecdhX25519PublicKey(ephemeralPub);
  if (!eph) {
    return fail(ErrMalformedHeader, fmt::format("ephemeral X25519 key: {}", eph.error().text()));
  }
  const PrivateKeys& keys = identity.keys();
  auto shared = ecdhX25519(keys.x25519, *eph);
  if (!shared) return fail(Error::wrap("crypt: X25519 exchange", shared.error()));
  auto kemShared = mlkem::decapsulateBytes(keys.mlkem, kemCipher);
  if (!kemShared) {
    return fail(ErrMalformedHeader, fmt::format("ML-KEM ciphertext: {}", kemShared.error().text()));
  }
  return hybridMasterKey(*shared, *kemShared, identity.Public().Bytes(), ephemeralPub, kemCipher);
}

Result<MasterKey> hybridMasterKey(const SecretArray<32>& x25519Secret,
                                  const SecretArray<32>& mlkemSecret,
                                  std::span<const uint8_t, kPublicIdentitySize> recipientPublic,
                                  std::span<const uint8_t, 32> ephemeralPub,
                                  std::span<const uint8_t> kemCipher) {
  if (kemCipher.size() != kKemCiphertextSize) {
    return fail(Error::wrap("crypt: deriving hybrid master key",
                            Error::plain(fmt::format("ML-KEM ciphertext is {} bytes, expected {}",
                                                     kemCipher.size(), kKemCiphertextSize))));
  }
  // The transcript: label (31) ‖ recipient public form (3200) ‖ ephemeral key (32) ‖
  // ciphertext (1088), 4351 bytes.
  Sha512 transcript;
  transcript.update(ascii(kTranscriptLabel));
  transcript.update(recipientPublic);
  transcript.update(ephemeralPub);
  transcript.update(kemCipher);
  const auto t = transcript.final();

  SecretArray<64> ikm;
  std::copy_n(x25519Secret.data(), 32, ikm.data());
  std::copy_n(mlkemSecret.data(), 32, ikm.data() + 32);
  MasterKey key;
  if (auto st = hkdfSha512(t, ikm.span(), ascii(kHybridMasterLabel), key.span()); !st) {
    return fail(Error::wrap("crypt: deriving hybrid master key", st.error()));
  }
  return key;
}

Result<MasterKey> masterKeyFor(const Header& header, std::span<const uint8_t> passphrase,
                               const PrivateIdentity* identity) {
  switch (header.Mode) {
    case ModePassphrase:
      if (passphrase.empty()) {
        return fail(Error::plain("crypt: container is passphrase sealed, no passphrase supplied"));
      }
      return header.passphraseMasterKey(passphrase);
    case ModeHybrid:
      if (identity == nullptr) {
        return fail(Error::plain(
            "crypt: container is sealed to an identity, no private identity supplied"));
      }
      return header.openHybridHeader(*identity);
    default:
      return fail(ErrUnsupportedContainer,
                  fmt::format("mode {}", static_cast<unsigned>(header.Mode)));
  }
}

Result<std::array<uint8_t, 32>> Header::headerHash() const {
  auto bytes = MarshalBinary();
  if (!bytes) return fail(bytes.error());
  return sha256(*bytes);
}

Result<StreamKey> Header::streamKey(const MasterKey& masterKey) const {
  auto bytes = MarshalBinary();
  if (!bytes) return fail(bytes.error());
  const auto salt = sha256(*bytes);
  StreamKey key;
  if (auto st = hkdfSha512(salt, masterKey.span(), ascii(kStreamKeyLabel), key.span()); !st) {
    return fail(Error::wrap("crypt: deriving stream key", st.error()));
  }
  return key;
}

}  // namespace morvantile::crypt
