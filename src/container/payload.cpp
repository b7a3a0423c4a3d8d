/*
 * Builds and reads the in-memory payload record. PackWith may gzip the data into a temporary
 * vector, then writes the prefix, name, metadata and body into one buffer, and when signing
 * appends the signer's public bytes and a signature over everything before them. Open checks in a
 * fixed order: prefix fields, then the signature, then name length, size ceilings, body length and
 * recovered length, so the first fault found decides the error. Buffers holding plaintext sit
 * under a WipeGuard that is released only when that buffer is returned.
 */
#include "container/payload.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/endian.h"
#include "common/io.h"
#include "container/gzip.h"
#include "container/gzip_stream.h"

namespace morvantile::container {
namespace {

// Structural faults use ErrMalformedPayload; unsupported is for a readable prefix naming a
// version, compression or flag this code does not read.
Error malformed(std::string_view detail) {
  return Error::detail(ErrMalformedPayload, detail);
}
Error unsupported(std::string_view detail) {
  return Error::detail(ErrUnsupportedPayload, detail);
}

}  // namespace

Result<std::vector<uint8_t>> PackWith(std::span<const uint8_t> data, const Metadata& metadata,
                                      const PackOptions& options) {
  // The two-byte length written below counts the sanitised name, not metadata.Name.
  const std::string name = SanitiseName(metadata.Name);
  const uint64_t size = data.size();

  // The gzip form is kept only when strictly shorter, so compression stops as soon as it
  // would reach the data's own length.
  // The body is made of members compressed on several cores, as PackFile makes it.
  std::optional<std::vector<uint8_t>> compressed;
  if (metadata.Compression != Compression::Stored && !data.empty()) {
    std::vector<uint8_t> gz;
    VectorSink sink(gz);
    // The copy assumes each request lies inside data, since it reads the span unchecked.
    const BlockReader read = [&](uint64_t at, std::span<uint8_t> into) -> Status {
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), into.size(), into.begin());
      return {};
    };
    // The limit is one byte under the data's length: for 100 bytes, a gzip body of at most 99
    // bytes is kept. When *made tests false, the data goes out stored.
    auto made = gzipCompressMembers(data.size(), read, sink, data.size() - 1);
    if (!made) return fail(made.error());
    if (*made) compressed = std::move(gz);
  }
  // The compressed copy is a form of the plaintext: wiped before it is freed, on every path.
  std::vector<uint8_t> noCompressed;
  // noCompressed gives the guard a vector to hold when nothing was compressed.
  WipeGuard compressedGuard(compressed ? *compressed : noCompressed);
  const std::span<const uint8_t> body = compressed ? std::span<const uint8_t>(*compressed) : data;

  const bool sign = options.Signer != nullptr;
  std::vector<uint8_t> out;
  // Reserved once at the full size, so the plaintext in it is never left behind by a growth.
  out.reserve(kPrefixSize + name.size() + kMetadataSize + body.size() + (sign ? kTrailerSize : 0));
  WipeGuard guard(out);
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(compressed ? Compression::Gzip : Compression::Stored));
  out.push_back(sign ? kFlagSigned : 0);
  // For name "a.txt" and 100 stored bytes, the body starts at offset 38 and the unsigned payload
  // is 138 bytes.
  appendBE(out, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  // The signed seconds count is written as unsigned and cast back to int64 by Open, so times
  // before the epoch, kZeroTime included, come back unchanged.
  appendBE(out, static_cast<uint64_t>(metadata.ModTime.time_since_epoch().count()));
  // The written size is the data's own length; metadata.Size plays no part.
  appendBE(out, size);
  appendBE(out, uint64_t{body.size()});
  out.insert(out.end(), body.begin(), body.end());
  if (compressed) {
    // Freed now rather than after signing: the peak holds one copy fewer.
    wipe(compressed->data(), compressed->size());
    std::vector<uint8_t>().swap(*compressed);
  }

  if (sign) {
    // The signature covers bytes [0, 33+n+b); the identity and block appended after it are outside
    // what it covers.
    auto block = crypt::Sign(out, options.Signer, options.RecipientFingerprint);
    if (!block) return fail(block.error());
    const auto signer = options.Signer->Public().Bytes();
    out.insert(out.end(), signer.begin(), signer.end());
    out.insert(out.end(), block->begin(), block->end());
  }
  // Releasing hands out to the caller unwiped; every earlier return leaves it to be wiped.
  guard.release();
  return out;
}

Result<std::vector<uint8_t>> Pack(std::span<const uint8_t> data, const Metadata& metadata) {
  return PackWith(data, metadata, PackOptions{});
}

Result<Payload> Open(std::span<const uint8_t> payload,
                     std::span<const uint8_t, crypt::kFingerprintSize> recipientFingerprint) {
  // Nine bytes are needed before the magic, version, compression, flags and name length can be
  // read.
  if (payload.size() < kPrefixSize) {
    return fail(malformed(fmt::format("{} bytes is shorter than the prefix", payload.size())));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), payload.begin()))
    return fail(malformed("bad magic"));
  if (payload[4] != kVersion) {
    return fail(
        unsupported(fmt::format("payload version {}, this build reads {}", payload[4], kVersion)));
  }
  if (payload[5] > static_cast<uint8_t>(Compression::Gzip)) {
    return fail(unsupported(fmt::format("compression {}", payload[5])));
  }
  const uint8_t flags = payload[6];
  if ((flags & ~kFlagSigned) != 0) {
    return fail(unsupported(fmt::format("unknown payload flags {:#x}", flags)));
  }

  std::optional<crypt::PublicIdentity> signer;
  // A signed payload needs at least 9 + 6573 = 6582 bytes. The trailer is verified before any
  // inner length is trusted, and is then cut off so the parse below never sees it.
  if ((flags & kFlagSigned) != 0) {
    if (payload.size() < kPrefixSize + kTrailerSize) {
      return fail(malformed("payload claims a signature but is too short"));
    }
    const size_t trailer = payload.size() - kTrailerSize;
    auto identity =
        crypt::ParsePublicIdentityBytes(payload.subspan(trailer, crypt::kPublicIdentitySize));
    if (!identity) return fail(identity.error());
    auto verified = crypt::Verify(payload.first(trailer), *identity, recipientFingerprint,
                                  payload.subspan(trailer + crypt::kPublicIdentitySize));
    if (!verified) return fail(verified.error());
    signer = std::move(*identity);
    payload = payload.first(trailer);
  }

  const size_t nameLength = loadBE<uint16_t>(payload.data() + 7);
  if (nameLength > kMaxNameLength) {
    return fail(malformed(fmt::format("name length {} exceeds {}", nameLength, kMaxNameLength)));
  }
  // This cannot wrap: payload still holds at least kPrefixSize bytes, also after the trailer cut.
  if (payload.size() - kPrefixSize < nameLength + kMetadataSize) {
    return fail(malformed("truncated metadata block"));
  }
  const auto rawName = payload.subspan(kPrefixSize, nameLength);
  const auto meta = payload.subspan(kPrefixSize + nameLength, kMetadataSize);
  const auto modTime = static_cast<int64_t>(loadBE<uint64_t>(meta.data()));
  const uint64_t size = loadBE<uint64_t>(meta.data() + 8);
  const uint64_t bodyLength = loadBE<uint64_t>(meta.data() + 16);
  if (bodyLength > kSizeCeiling || size > kSizeCeiling) {
    return fail(malformed(fmt::format("declared size exceeds the {} byte ceiling", kSizeCeiling)));
  }
  const auto body = payload.subspan(kPrefixSize + nameLength + kMetadataSize);
  // The body must reach exactly to the payload's end, or the trailer's start, so trailing bytes
  // are refused.
  if (bodyLength != body.size()) {
    return fail(
        malformed(fmt::format("body declares {} bytes, {} are present", bodyLength, body.size())));
  }

  Payload out;
  WipeGuard guard(out.Data);  // recovered plaintext: wiped unless returned
  out.Name =
      SanitiseName(std::string_view(reinterpret_cast<const char*>(rawName.data()), rawName.size()));
  out.ModTime = Time(std::chrono::seconds(modTime));
  out.Size = size;
  out.Compression = static_cast<Compression>(payload[5]);
  if (out.Compression == Compression::Gzip) {
    auto inflated = gzipDecompress(body, size);
    if (!inflated) return fail(inflated.error());
    out.Data = std::move(*inflated);
  } else if (body.size() == size) {
    out.Data.assign(body.begin(), body.end());
  }
  const uint64_t recovered =
      out.Compression == Compression::Gzip ? out.Data.size() : static_cast<uint64_t>(body.size());
  if (recovered != size) {
    return fail(
        malformed(fmt::format("recovered {} bytes, metadata declares {}", recovered, size)));
  }
  out.Signer = std::move(signer);
  guard.release();
  return out;
}

}  // namespace morvantile::container
