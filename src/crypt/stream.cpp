#include "crypt/stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/endian.h"
#include "crypt/primitives.h"

namespace morvantile::crypt {

Status SealOptions::validate() const {
  if (Passphrase.empty() && !Recipient) {
    return fail(Error::plain("crypt: seal needs either a passphrase or a recipient"));
  }
  if (!Passphrase.empty() && Recipient) {
    return fail(Error::plain("crypt: seal takes a passphrase or a recipient, not both"));
  }
  if (ChunkSize != 0 && (ChunkSize < kMinChunkSize || ChunkSize > kMaxChunkSize)) {
    return fail(Error::plain(fmt::format("crypt: chunk size {} is outside [{}, {}]", ChunkSize,
                                         kMinChunkSize, kMaxChunkSize)));
  }
  return {};
}

// ---- the chunk cipher ----

Result<streamCipher> newChunkWriter(const Header& header, const MasterKey& masterKey) {
  auto key = header.streamKey(masterKey);
  if (!key) return fail(key.error());
  // libsodium's XChaCha20-Poly1305 is keyed per call and cannot fail to initialise, so the
  // "initialising" failure has no path here.
  auto hash = header.headerHash();
  if (!hash) return fail(hash.error());
  streamCipher cipher;
  cipher.aead_ = std::move(*key);
  cipher.noncePrefix_ = header.noncePrefix;
  cipher.headerHash_ = *hash;
  return cipher;
}

std::array<uint8_t, 24> streamCipher::nonce(uint32_t index, bool last) const {
  std::array<uint8_t, 24> n{};
  std::copy(noncePrefix_.begin(), noncePrefix_.end(), n.begin());
  storeBE(n.data() + kNoncePrefixSize, index);
  n[23] = last ? 1 : 0;
  return n;
}

std::array<uint8_t, 37> streamCipher::associatedData(uint32_t index, bool last) const {
  std::array<uint8_t, 37> ad{};
  std::copy(headerHash_.begin(), headerHash_.end(), ad.begin());
  storeBE(ad.data() + 32, index);
  ad[36] = last ? 1 : 0;
  return ad;
}

void streamCipher::seal(std::span<const uint8_t> chunk, uint32_t index, bool last,
                        std::span<uint8_t> out) const {
  const auto n = nonce(index, last);
  const auto ad = associatedData(index, last);
  aeadSeal(aead_.span(), n, chunk, ad, out);
}

bool streamCipher::open(std::span<const uint8_t> sealed, uint32_t index, bool last,
                        std::span<uint8_t> out) const {
  const auto n = nonce(index, last);
  const auto ad = associatedData(index, last);
  return aeadOpen(aead_.span(), n, sealed, ad, out);
}

// ---- Seal and Open ----

Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext, const SealOptions& options) {
  if (auto st = options.validate(); !st) return fail(st.error());
  const uint32_t c = options.ChunkSize == 0 ? kDefaultChunkSize : options.ChunkSize;

  auto made = options.Recipient ? newHybridHeader(*options.Recipient, c)
                                : newPassphraseHeader(options.Passphrase, c, options.KDF);
  if (!made) return fail(made.error());
  auto cipher = newChunkWriter(made->header, made->masterKey);
  if (!cipher) return fail(cipher.error());
  auto header = made->header.MarshalBinary();
  if (!header) return fail(header.error());

  const uint64_t n = ChunkCount(plaintext.size(), c);
  if (n > kMaxChunks) return fail(ErrTooManyChunks);

  std::vector<uint8_t> out(SealedSize(plaintext.size(), header->size(), c));
  std::copy(header->begin(), header->end(), out.begin());
  size_t at = header->size();
  for (uint64_t i = 0; i < n; ++i) {
    const size_t begin = static_cast<size_t>(i * c);
    const size_t end = std::min(begin + c, plaintext.size());
    const size_t sealedLength = end - begin + kAeadTagSize;
    storeBE(out.data() + at, static_cast<uint32_t>(sealedLength));
    at += 4;
    cipher->seal(plaintext.subspan(begin, end - begin), static_cast<uint32_t>(i), i == n - 1,
                 std::span<uint8_t>(out.data() + at, sealedLength));
    at += sealedLength;
  }
  return out;
}

Result<std::vector<uint8_t>> Open(std::span<const uint8_t> container,
                                  std::span<const uint8_t> passphrase,
                                  const PrivateIdentity* identity) {
  auto parsed = ParseHeader(container);
  if (!parsed) return fail(parsed.error());
  const Header& header = parsed->header;
  auto masterKey = masterKeyFor(header, passphrase, identity);
  if (!masterKey) return fail(masterKey.error());
  auto cipher = newChunkWriter(header, *masterKey);
  if (!cipher) return fail(cipher.error());

  // The plaintext is never longer than what follows the header, so the output is sized once;
  // it is wiped unless the whole stream authenticates, so no partly decrypted bytes outlive
  // the call.
  std::span<const uint8_t> rest = container.subspan(parsed->consumed);
  std::vector<uint8_t> output(rest.size());
  WipeGuard guard(output);
  size_t written = 0;
  const uint64_t maxSealed = uint64_t{header.ChunkSize} + kAeadTagSize;
  for (uint64_t i = 0;; ++i) {
    if (rest.empty()) return fail(ErrTruncatedStream);
    if (rest.size() < 4) {
      return fail(ErrTruncatedStream,
                  fmt::format("{} trailing bytes are not a chunk length", rest.size()));
    }
    const uint32_t length = loadBE<uint32_t>(rest.data());
    if (length < kAeadTagSize) {
      return fail(ErrMalformedHeader, fmt::format("chunk {} declares {} bytes, below the {}-byte tag",
                                                  i, length, kAeadTagSize));
    }
    if (length > maxSealed) {
      return fail(ErrMalformedHeader,
                  fmt::format("chunk {} declares {} bytes, above the {}-byte maximum", i, length,
                              maxSealed));
    }
    const size_t present = rest.size() - 4;
    if (length > present) {
      return fail(ErrTruncatedStream,
                  fmt::format("chunk {} declares {} bytes, {} are present", i, length, present));
    }
    const std::span<const uint8_t> sealed = rest.subspan(4, length);
    const std::span<uint8_t> into(output.data() + written, length - kAeadTagSize);
    const auto index = static_cast<uint32_t>(i);
    bool last = false;
    if (!cipher->open(sealed, index, false, into)) {
      if (!cipher->open(sealed, index, true, into)) {
        return fail(ErrAuthFailed, fmt::format("chunk {}", i));
      }
      last = true;
    }
    written += into.size();
    rest = rest.subspan(4 + length);
    if (last) {
      if (!rest.empty()) {
        return fail(ErrAuthFailed,
                    fmt::format("{} bytes follow the end-of-stream chunk", rest.size()));
      }
      wipe(output.data() + written, output.size() - written);
      output.resize(written);
      guard.release();
      return output;
    }
    if (i == kMaxChunks - 1) return fail(ErrTooManyChunks);
  }
}

}  // namespace morvantile::crypt
