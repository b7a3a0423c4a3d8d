#include "fec/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "common/endian.h"
#include "fec/crc32.h"

namespace morvantile::fec {
namespace {

// A ratio with three decimals; not-a-number and the infinities read "NaN", "+Inf" and "-Inf".
std::string ratioText(double r) {
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.3f}", r);
}

}  // namespace

Status Layout::Validate() const {
  if (IntraData <= 0 || IntraParity <= 0)
    return fail(ErrInvalidLayout, "intra shards must be positive");
  if (InterData <= 0 || InterParity <= 0)
    return fail(ErrInvalidLayout, "inter shards must be positive");
  if (IntraData + IntraParity > kMaxShards) {
    return fail(ErrInvalidLayout,
                fmt::format("{} intra shards exceeds the {} symbol limit of GF(256)",
                            IntraData + IntraParity, kMaxShards));
  }
  if (InterData + InterParity > kMaxShards) {
    return fail(ErrInvalidLayout,
                fmt::format("{} inter shards exceeds the {} symbol limit of GF(256)",
                            InterData + InterParity, kMaxShards));
  }
  if (IntraShardSize() <= 0) {
    return fail(
        ErrInvalidLayout,
        fmt::format("{} frame bytes leave no room for {} intra shards after the {} byte header",
                    FrameBytes, IntraData + IntraParity, kHeaderBytes));
  }
  if (ShardSize() <= 0) return fail(ErrInvalidLayout, "no payload left after the intra checksum");
  return {};
}

int64_t Layout::IntraShardSize() const {
  const int64_t total = IntraData + IntraParity;
  if (total <= 0) return 0;
  return (FrameBytes - kHeaderBytes) / total;
}

int64_t Layout::ShardSize() const {
  return IntraShardSize() * IntraData - kChecksumBytes;
}

int64_t Layout::BlockPayload() const {
  return InterData * ShardSize();
}

int64_t Layout::FramesPerBlock() const {
  return InterData + InterParity;
}

int64_t Layout::UsedFrameBytes() const {
  return kHeaderBytes + (IntraData + IntraParity) * IntraShardSize();
}

int64_t Layout::FrameCount(int64_t n) const {
  const int64_t perBlock = BlockPayload();
  if (perBlock <= 0) return 0;
  // ⌈n ÷ perBlock⌉ without forming n + perBlock − 1, which could overflow.
  const int64_t blocks = n <= 0 ? 1 : n / perBlock + (n % perBlock != 0 ? 1 : 0);
  return FramesPerBlock() * blocks;
}

double Layout::Overhead() const {
  const int64_t perBlock = BlockPayload();
  if (perBlock <= 0) return 0;
  return static_cast<double>(FrameBytes) * static_cast<double>(FramesPerBlock()) /
             static_cast<double>(perBlock) -
         1;
}

int64_t bestShardCount(int64_t n) {
  int64_t bestCovered = 0;
  int64_t bestCount = 0;
  for (int64_t s = 1; s <= n; ++s) {
    const int64_t c = std::min<int64_t>(n / s, kMaxShards);
    if (c < 2) break;
    const int64_t covered = s * c;
    if (covered > bestCovered || (covered == bestCovered && c > bestCount)) {
      bestCovered = covered;
      bestCount = c;
    }
  }
  return bestCount;
}

Result<Layout> NewLayout(int64_t frameBytes, int64_t interData, int64_t interParity,
                         double intraParityRatio) {
  const int64_t n = frameBytes - kHeaderBytes;
  if (n <= 1) {
    return fail(ErrInvalidLayout,
                fmt::format("{} frame bytes leave nothing after the {} byte header", frameBytes,
                            kHeaderBytes));
  }
  // Written so that NaN fails too.
  if (!(intraParityRatio > 0 && intraParityRatio < 1)) {
    return fail(ErrInvalidLayout, fmt::format("intra parity ratio {} is outside (0, 1)",
                                              ratioText(intraParityRatio)));
  }
  const int64_t total = bestShardCount(n);
  int64_t parity = static_cast<int64_t>(static_cast<double>(total) * intraParityRatio + 0.5);
  if (parity < 1) parity = 1;
  if (parity >= total) {
    return fail(ErrInvalidLayout, fmt::format("intra parity ratio {} leaves no data shards",
                                              ratioText(intraParityRatio)));
  }
  Layout layout{frameBytes, total - parity, parity, interData, interParity};
  if (auto valid = layout.Validate(); !valid) return fail(valid.error());
  return layout;
}

uint16_t headerChecksum(std::span<const uint8_t> data) {
  return static_cast<uint16_t>(Crc32(data) & 0xFFFFu);
}

void writeHeader(std::span<uint8_t> frame, uint32_t block, uint16_t shard, uint32_t payloadLength) {
  std::array<uint8_t, kHeaderCopyBytes> copy{};
  copy[0] = kHeaderVersion;
  storeBE(&copy[1], block);
  storeBE(&copy[5], shard);
  storeBE(&copy[7], payloadLength);
  storeBE(&copy[11], headerChecksum(std::span<const uint8_t>(copy).first(11)));
  for (int64_t i = 0; i < kHeaderCopies; ++i) {
    const size_t at = static_cast<size_t>(i * kHeaderCopyBytes);
    if (at >= frame.size()) break;
    const size_t n = std::min(copy.size(), frame.size() - at);
    std::copy_n(copy.begin(), n, frame.begin() + static_cast<ptrdiff_t>(at));
  }
}

std::optional<FrameHeader> decodeHeaderCopy(std::span<const uint8_t> copy) {
  if (copy.size() != static_cast<size_t>(kHeaderCopyBytes) || copy[0] != kHeaderVersion) {
    return std::nullopt;
  }
  if (loadBE<uint16_t>(&copy[11]) != headerChecksum(copy.first(11))) return std::nullopt;
  return FrameHeader{loadBE<uint32_t>(&copy[1]), loadBE<uint16_t>(&copy[5]),
                     loadBE<uint32_t>(&copy[7])};
}

std::optional<FrameHeader> parseHeader(std::span<const uint8_t> frame) {
  if (frame.size() < static_cast<size_t>(kHeaderBytes)) return std::nullopt;
  const auto copyAt = [&](int64_t i) {
    return frame.subspan(static_cast<size_t>(i * kHeaderCopyBytes),
                         static_cast<size_t>(kHeaderCopyBytes));
  };
  for (int64_t i = 0; i < kHeaderCopies; ++i) {
    if (auto header = decodeHeaderCopy(copyAt(i))) return header;
  }
  // Every copy failed its check: vote byte by byte. A later value replaces the current choice
  // only with a strictly larger count, so when all three differ the first copy's byte stays.
  std::array<uint8_t, kHeaderCopyBytes> voted{};
  for (size_t b = 0; b < voted.size(); ++b) {
    std::array<uint8_t, kHeaderCopies> values{};
    for (int64_t i = 0; i < kHeaderCopies; ++i) values[static_cast<size_t>(i)] = copyAt(i)[b];
    uint8_t best = values[0];
    int bestCount = 0;
    for (uint8_t v : values) {
      const int count = static_cast<int>(std::count(values.begin(), values.end(), v));
      if (count > bestCount) {
        best = v;
        bestCount = count;
      }
    }
    voted[b] = best;
  }
  return decodeHeaderCopy(voted);
}

}  // namespace morvantile::fec
