#include "container/payload.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/io.h"
#include "container/gzip.h"
#include "container/gzip_stream.h"

namespace morvantile::container {
namespace {

void putBe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void putBe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint64_t loadBe64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

Error malformed(std::string_view detail) { return Error::detail(ErrMalformedPayload, detail); }
Error unsupported(std::string_view detail) { return Error::detail(ErrUnsupportedPayload, detail); }

}  // namespace

Result<std::vector<uint8_t>> PackWith(std::span<const uint8_t> data, const Metadata& metadata,
                                      const PackOptions& options) {
  const std::string name = SanitiseName(metadata.Name);
  const uint64_t size = data.size();

  // The gzip form is kept only when strictly shorter, so compression stops as soon as it
  // would reach the data's own length.
  // The body is made of members compressed on several cores, as PackFile makes it.
  std::optional<std::vector<uint8_t>> compressed;
  if (metadata.Compression != Compression::Stored && !data.empty()) {
    std::vector<uint8_t> gz;
    VectorSink sink(gz);
    const BlockReader read = [&](uint64_t at, std::span<uint8_t> into) -> Status {
      std::copy_n(data.begin() + static_cast<ptrdiff_t>(at), into.size(), into.begin());
      return {};
    };
    auto made = gzipCompressMembers(data.size(), read, sink, data.size() - 1);
    if (!made) return fail(made.error());
    if (*made) compressed = std::move(gz);
  }
  const std::span<const uint8_t> body =
      compressed ? std::span<const uint8_t>(*compressed) : data;

  const bool sign = options.Signer != nullptr;
  std::vector<uint8_t> out;
  out.reserve(kPrefixSize + name.size() + kMetadataSize + body.size() + (sign ? kTrailerSize : 0));
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.push_back(kVersion);
  out.push_back(static_cast<uint8_t>(compressed ? Compression::Gzip : Compression::Stored));
  out.push_back(sign ? kFlagSigned : 0);
  putBe16(out, static_cast<uint16_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  putBe64(out, static_cast<uint64_t>(metadata.ModTime.time_since_epoch().count()));
  putBe64(out, size);
  putBe64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  compressed.reset();

  if (sign) {
    auto block = crypt::Sign(out, options.Signer, options.RecipientFingerprint);
    if (!block) return fail(block.error());
    const auto signer = options.Signer->Public().Bytes();
    out.insert(out.end(), signer.begin(), signer.end());
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

Result<std::vector<uint8_t>> Pack(std::span<const uint8_t> data, const Metadata& metadata) {
  return PackWith(data, metadata, PackOptions{});
}

Result<Payload> Open(std::span<const uint8_t> payload,
                     std::span<const uint8_t, crypt::kFingerprintSize> recipientFingerprint) {
  if (payload.size() < kPrefixSize) {
    return fail(malformed(fmt::format("{} bytes is shorter than the prefix", payload.size())));
  }
  if (!std::equal(kMagic.begin(), kMagic.end(), payload.begin())) return fail(malformed("bad magic"));
  if (payload[4] != kVersion) {
    return fail(unsupported(
        fmt::format("payload version {}, this build reads {}", payload[4], kVersion)));
  }
  if (payload[5] > static_cast<uint8_t>(Compression::Gzip)) {
    return fail(unsupported(fmt::format("compression {}", payload[5])));
  }
  const uint8_t flags = payload[6];
  if ((flags & ~kFlagSigned) != 0) {
    return fail(unsupported(fmt::format("unknown payload flags {:#x}", flags)));
  }

  std::optional<crypt::PublicIdentity> signer;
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

  const size_t nameLength = static_cast<size_t>(payload[7]) << 8 | payload[8];
  if (nameLength > kMaxNameLength) {
    return fail(malformed(fmt::format("name length {} exceeds {}", nameLength, kMaxNameLength)));
  }
  if (payload.size() - kPrefixSize < nameLength + kMetadataSize) {
    return fail(malformed("truncated metadata block"));
  }
  const auto rawName = payload.subspan(kPrefixSize, nameLength);
  const auto meta = payload.subspan(kPrefixSize + nameLength, kMetadataSize);
  const auto modTime = static_cast<int64_t>(loadBe64(meta.first(8)));
  const uint64_t size = loadBe64(meta.subspan(8, 8));
  const uint64_t bodyLength = loadBe64(meta.subspan(16, 8));
  if (bodyLength > kSizeCeiling || size > kSizeCeiling) {
    return fail(malformed(fmt::format("declared size exceeds the {} byte ceiling", kSizeCeiling)));
  }
  const auto body = payload.subspan(kPrefixSize + nameLength + kMetadataSize);
  if (bodyLength != body.size()) {
    return fail(malformed(
        fmt::format("body declares {} bytes, {} are present", bodyLength, body.size())));
  }

  Payload out;
  out.Name = SanitiseName(
      std::string_view(reinterpret_cast<const char*>(rawName.data()), rawName.size()));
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
    return fail(malformed(fmt::format("recovered {} bytes, metadata declares {}", recovered, size)));
  }
  out.Signer = std::move(signer);
  return out;
}

}  // namespace morvantile::container
