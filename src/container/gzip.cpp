#include "container/gzip.h"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>

#include "common/endian.h"
#include "common/secret.h"
#include "container/errors.h"
#include "container/gzip_words.h"

namespace morvantile::container {
namespace {

static_assert(sizeof(size_t) >= sizeof(uint64_t), "payload sizes need a 64-bit size_t");

constexpr int kLevel = 9;

// DEFLATE's largest expansion: a 258-byte match costs at least 2 bits, so one input byte can
// never yield more than 1032 output bytes.
constexpr uint64_t kMaxExpansion = 1032;

// The first output buffer holds at most this many bytes per input byte (and at least
// kFirstBufferFloor bytes); the buffer grows only as inflation actually needs it. So a body
// whose declared size is a lie costs memory in proportion to what it really inflates to, not
// 1032 times its own length before its first byte is even read.
constexpr uint64_t kFirstBufferRatio = 64;
constexpr uint64_t kFirstBufferFloor = uint64_t{16} << 20;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

uint32_t loadLe32(std::span<const uint8_t> b) {
  return loadLE<uint32_t>(b.data());
}

// Length of the member header at the start of `in`, or the reader's message. libdeflate only
// says "bad data", so the header is checked here to tell header faults from body faults.
std::expected<size_t, std::string_view> parseMemberHeader(std::span<const uint8_t> in) {
  if (in.empty()) return std::unexpected(kEndOfInput);
  if (in.size() < kFixedHeaderSize) return std::unexpected(kUnexpectedEnd);
  if (in[0] != kId1 || in[1] != kId2 || in[2] != kMethodDeflate) {
    return std::unexpected(kInvalidHeader);
  }
  const uint8_t flags = in[3];
  if ((flags & kFlagReserved) != 0) return std::unexpected(kInvalidHeader);
  size_t pos = kFixedHeaderSize;
  if ((flags & kFlagExtra) != 0) {
    if (in.size() - pos < 2) return std::unexpected(kUnexpectedEnd);
    const size_t extra = static_cast<size_t>(in[pos]) | static_cast<size_t>(in[pos + 1]) << 8;
    pos += 2;
    if (in.size() - pos < extra) return std::unexpected(kUnexpectedEnd);
    pos += extra;
  }
  for (const uint8_t flag : {kFlagName, kFlagComment}) {
    if ((flags & flag) == 0) continue;
    const auto rest = in.subspan(pos);
    const auto nul = std::find(rest.begin(), rest.end(), uint8_t{0});
    if (nul == rest.end()) return std::unexpected(kUnexpectedEnd);
    pos += static_cast<size_t>(nul - rest.begin()) + 1;
  }
  if ((flags & kFlagHeaderCrc) != 0) {
    if (in.size() - pos < 2) return std::unexpected(kUnexpectedEnd);
    const uint32_t crc = libdeflate_crc32(0, in.data(), pos);
    const uint32_t stored = static_cast<uint32_t>(in[pos]) | static_cast<uint32_t>(in[pos + 1])
                                                                 << 8;
    if ((crc & 0xffff) != stored) return std::unexpected(kInvalidHeader);
    pos += 2;
  }
  return pos;
}

Error headerError(std::string_view message) {
  return Error::detail(ErrMalformedPayload, fmt::format("gzip header: {}", message));
}
Error bodyError(std::string_view message) {
  return Error::detail(ErrMalformedPayload, fmt::format("gzip body: {}", message));
}

// Grows `out` to exactly `capacity` bytes without the doubling growth of resize, so that the
// buffer never exceeds the caller's bound. The first `keep` bytes move to the new storage;
// the old storage, which held plaintext, is wiped before it is freed.
void growExactly(std::vector<uint8_t>& out, size_t capacity, size_t keep) {
  std::vector<uint8_t> grown;
  grown.reserve(capacity);
  grown.resize(capacity);
  std::copy_n(out.begin(), std::min(keep, out.size()), grown.begin());
  wipe(out.data(), out.size());
  out.swap(grown);
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>> gzipCompressWithin(std::span<const uint8_t> data,
                                                               size_t limit) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kLevel));
  if (!compressor) {
    return fail(Error::wrap("container: initialising gzip",
                            Error::plain("libdeflate could not allocate a compressor")));
  }
  if (limit == 0) return std::optional<std::vector<uint8_t>>();
  // Pages of this buffer are touched only as compressed bytes are written to them. What was
  // written is a form of the plaintext: it is wiped before the buffer is freed (all of it when
  // the output did not fit, since the compressor then filled it up to an unknown point).
  auto scratch = std::make_unique_for_overwrite<uint8_t[]>(limit);
  const size_t written =
      libdeflate_gzip_compress(compressor.get(), data.data(), data.size(), scratch.get(), limit);
  if (written == 0) {
    wipe(scratch.get(), limit);
    return std::optional<std::vector<uint8_t>>();
  }
  std::optional<std::vector<uint8_t>> out(std::in_place, scratch.get(), scratch.get() + written);
  wipe(scratch.get(), written);
  return out;
}

Result<std::vector<uint8_t>> gzipCompress(std::span<const uint8_t> data) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kLevel));
  if (!compressor) {
    return fail(Error::wrap("container: initialising gzip",
                            Error::plain("libdeflate could not allocate a compressor")));
  }
  const size_t bound = libdeflate_gzip_compress_bound(compressor.get(), data.size());
  compressor.reset();
  auto gz = gzipCompressWithin(data, bound);
  if (!gz) return fail(gz.error());
  if (!*gz) {
    return fail(Error::wrap("container: compressing",
                            Error::plain("compressed data exceeds libdeflate's own bound")));
  }
  return std::move(**gz);
}

Result<Inflated> gzipInflateAtMost(std::span<const uint8_t> body, uint64_t limit) {
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) {
    return fail(bodyError("libdeflate could not allocate a decompressor"));
  }

  // The first buffer is never larger than the limit, than what the input could possibly
  // inflate to, or than a modest multiple of the input: a huge declared size alone never
  // causes a huge allocation. It grows when the data really inflates further.
  const uint64_t expansionCap =
      body.size() > (std::numeric_limits<uint64_t>::max() - kMaxExpansion) / kMaxExpansion
          ? std::numeric_limits<uint64_t>::max()
          : kMaxExpansion * body.size() + kMaxExpansion;
  const uint64_t firstGuess = std::max(
      kFirstBufferFloor, body.size() > std::numeric_limits<uint64_t>::max() / kFirstBufferRatio
                             ? std::numeric_limits<uint64_t>::max()
                             : kFirstBufferRatio * body.size());
  const size_t cap = static_cast<size_t>(std::min({limit, expansionCap, firstGuess}));

  Inflated result;
  std::vector<uint8_t>& out = result.data;
  WipeGuard guard(out);  // what was inflated is plaintext: wiped unless returned
  growExactly(out, cap, 0);
  size_t inPos = 0;
  size_t outPos = 0;
  bool first = true;
  while (first || inPos < body.size()) {
    // Reaching the limit exactly is not yet an overflow: a member that follows may inflate to
    // nothing (and an empty stream under a limit of 0 fits). The member is read into the room
    // that is left, which is none; libdeflate reports a lack of space as soon as it would
    // produce a byte.
    const auto header = parseMemberHeader(body.subspan(inPos));
    if (!header) return fail(first ? headerError(header.error()) : bodyError(header.error()));
    first = false;
    const size_t deflateStart = inPos + *header;

    size_t used = 0;
    size_t produced = 0;
    libdeflate_result r;
    for (;;) {
      r = libdeflate_deflate_decompress_ex(decompressor.get(), body.data() + deflateStart,
                                           body.size() - deflateStart, out.data() + outPos,
                                           out.size() - outPos, &used, &produced);
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE || out.size() == limit) break;
      // The data inflates further than the first buffer allows: grow within the limit (and
      // within the expansion bound, unless that bound were wrong) and inflate this member again.
      const uint64_t ceiling = out.size() < expansionCap ? std::min(limit, expansionCap) : limit;
      growExactly(out, static_cast<size_t>(std::min<uint64_t>(ceiling, 2 * out.size() + 1)),
                  outPos);
    }
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      // More than `limit` bytes would come out; the buffer holds exactly `limit` bytes, those
      // after the last complete member unspecified.
      result.overflowed = true;
      guard.release();
      return result;
    }
    if (r != LIBDEFLATE_SUCCESS) return fail(bodyError(kCorruptInput));

    const size_t trailer = deflateStart + used;
    if (body.size() < trailer || body.size() - trailer < kTrailerSize) {
      return fail(bodyError(kUnexpectedEnd));
    }
    const auto tail = body.subspan(trailer, kTrailerSize);
    const uint32_t crc = libdeflate_crc32(0, out.data() + outPos, produced);
    if (loadLe32(tail.first(4)) != crc ||
        loadLe32(tail.subspan(4)) != static_cast<uint32_t>(produced)) {
      return fail(bodyError(kInvalidChecksum));
    }
    outPos += produced;
    inPos = trailer + kTrailerSize;
  }
  out.resize(outPos);
  guard.release();
  return result;
}

Result<std::vector<uint8_t>> gzipDecompress(std::span<const uint8_t> body, uint64_t declared) {
  const uint64_t limit = declared == std::numeric_limits<uint64_t>::max() ? declared : declared + 1;
  auto inflated = gzipInflateAtMost(body, limit);
  if (!inflated) return fail(inflated.error());
  WipeGuard guard(inflated->data);
  if (inflated->data.size() > declared) {
    return fail(ErrMalformedPayload,
                fmt::format("compressed body expands past the declared {} bytes", declared));
  }
  guard.release();
  return std::move(inflated->data);
}

}  // namespace morvantile::container
