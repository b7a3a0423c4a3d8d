/*
 * Validates seal options, builds the per-container chunk cipher, and implements the whole-buffer
 * Seal and Open on top of SealWriter and OpenReader. streamCipher derives each chunk's nonce and
 * associated data from the chunk index and its last flag, so a chunk cannot be moved, dropped or
 * marked as the end without failing to authenticate. Seal writes into a vector through a sink;
 * Open reads from the buffer, unlocks, and appends pieces until an empty one marks the end.
 */
#include "crypt/stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/endian.h"
#include "common/io.h"
#include "crypt/primitives.h"
#include "crypt/streaming.h"

namespace morvantile::crypt {

Status SealOptions::validate() const {
  // Exactly one of passphrase and recipient must be given: neither and both are both refused.
  if (Passphrase.empty() && !Recipient) {
    return fail(Error::plain("crypt: seal needs either a passphrase or a recipient"));
  }
  if (!Passphrase.empty() && Recipient) {
    return fail(Error::plain("crypt: seal takes a passphrase or a recipient, not both"));
  }
  // Zero stands for the default size, so only a nonzero size is range-checked.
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
  // Layout: prefix, then the big-endian index, then the flag in the final byte; chunk 5 as the
  // last gives ... 00 00 00 05 01.
  std::copy(noncePrefix_.begin(), noncePrefix_.end(), n.begin());
  storeBE(n.data() + kNoncePrefixSize, index);
  n[23] = last ? 1 : 0;
  return n;
}

std::array<uint8_t, 37> streamCipher::associatedData(uint32_t index, bool last) const {
  // 32-byte header hash, 4-byte big-endian index, 1 flag byte: 37 bytes; chunk 2, not last, ends
  // 00 00 00 02 00.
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
  std::vector<uint8_t> out;
  VectorSink sink(out);
  auto writer = SealWriter::New(options, sink);
  if (!writer) return fail(writer.error());
  const uint64_t c = (*writer)->header().ChunkSize;
  // Chunk count by ceiling division: 150000 bytes at c = 65536 give (150000 + 65535) / 65536 = 3;
  // an empty plaintext still takes 1.
  const uint64_t n = plaintext.empty() ? 1 : (uint64_t{plaintext.size()} + c - 1) / c;
  // Checked before any chunk is written; only the header is in the buffer yet.
  if (n > kMaxChunks) return fail(ErrTooManyChunks);
  // The exact output size, reserved once: the header is already in.
  out.reserve(out.size() + kChunkOverhead * n + plaintext.size());
  if (auto st = (*writer)->Write(plaintext); !st) return fail(st.error());
  if (auto st = (*writer)->Finish(); !st) return fail(st.error());
  return out;
}

Result<std::vector<uint8_t>> Open(std::span<const uint8_t> container,
                                  std::span<const uint8_t> passphrase,
                                  const PrivateIdentity* identity) {
  SpanSource source(container);
  auto reader = OpenReader::Begin(source);
  if (!reader) return fail(reader.error());
  if (auto st = (*reader)->Unlock(passphrase, identity); !st) return fail(st.error());

  // The plaintext is never longer than what follows the header, so the output is reserved
  // once and never moves; it is wiped unless the whole stream authenticates, so no partly
  // decrypted bytes outlive the call.
  std::vector<uint8_t> output;
  // Each record adds 20 bytes to its plaintext, so what follows the header bounds the output and
  // appends never reallocate.
  output.reserve(container.size() - (*reader)->header().Size());
  // Wipes on every early return, including an authentication failure midway through the stream.
  struct WipeUnlessKept {
    std::vector<uint8_t>& bytes;
    bool keep = false;
    ~WipeUnlessKept() {
      if (!keep) wipe(bytes.data(), bytes.size());
    }
  } guard{output};
  while (true) {
    auto piece = (*reader)->Next();
    if (!piece) return fail(piece.error());
    // Next returns an empty piece only once the end-of-stream chunk has been handed out.
    if (piece->empty()) break;
    output.insert(output.end(), piece->begin(), piece->end());
  }
  // Set only after every piece, including the last, has authenticated.
  guard.keep = true;
  return output;
}

}  // namespace morvantile::crypt
