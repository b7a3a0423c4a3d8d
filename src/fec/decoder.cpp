#include "fec/decoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "common/endian.h"
#include "fec/crc32.h"

namespace morvantile::fec {
namespace {

size_t sz(int64_t v) { return static_cast<size_t>(v); }

// Whether the data shards starting at `d` (IntraData × IntraShardSize bytes) hold a CRC-32
// and the inter shard it matches.
bool checksumHolds(const uint8_t* d, const Layout& layout) {
  return Crc32({d + kChecksumBytes, sz(layout.ShardSize())}) == loadBE<uint32_t>(d);
}

}  // namespace

std::vector<int> shardsByConfidence(std::span<const float> confidence, const Layout& layout) {
  const size_t t = sz(layout.IntraData + layout.IntraParity);
  std::vector<int> order(t);
  std::iota(order.begin(), order.end(), 0);
  if (confidence.size() < sz(layout.UsedFrameBytes())) return order;
  const size_t s = sz(layout.IntraShardSize());
  std::vector<float> score(t);
  for (size_t j = 0; j < t; ++j) {
    float low = 1;
    for (float c : confidence.subspan(sz(kHeaderBytes) + j * s, s)) {
      // A confidence that is not a number counts as none at all, so the sort stays well defined.
      if (std::isnan(c)) c = 0;
      low = std::min(low, c);
    }
    score[j] = low;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return score[static_cast<size_t>(a)] < score[static_cast<size_t>(b)]; });
  return order;
}

namespace {

// recoverShard without copies: the inter shard's first byte, inside `bytes` when the frame
// passes as read, inside `work` when it was rebuilt; null when neither works.
const uint8_t* recoverInPlace(std::span<const uint8_t> bytes, std::span<const float> confidence,
                              ReedSolomon& intra, const Layout& layout,
                              std::vector<uint8_t>& work) {
  const size_t used = sz(layout.UsedFrameBytes());
  if (bytes.size() < used) return nullptr;
  // First attempt: the frame as read (nothing is modified, so no copy is needed).
  if (passesAsRead(bytes, layout)) return bytes.data() + kHeaderBytes + kChecksumBytes;

  // Second attempt: the IntraParity least confident shards are declared lost and rebuilt.
  const std::vector<int> order = shardsByConfidence(confidence, layout);
  const size_t s = sz(layout.IntraShardSize());
  const size_t t = order.size();
  work.assign(bytes.begin() + kHeaderBytes, bytes.begin() + static_cast<ptrdiff_t>(used));
  std::array<uint8_t*, kFieldSize> shards{};
  ShardSet present;
  for (size_t j = 0; j < t; ++j) {
    shards[j] = work.data() + j * s;
    present[j] = true;
  }
  for (size_t e = 0; e < sz(layout.IntraParity); ++e) present[static_cast<size_t>(order[e])] = false;
  if (!intra.ReconstructData({shards.data(), t}, present, s)) return nullptr;
  if (checksumHolds(work.data(), layout)) return work.data() + kChecksumBytes;
  return nullptr;
}

// One filed inter shard: in the frame it came from when that needed no repair, else a copy.
struct filedShard {
  const uint8_t* data = nullptr;
  std::vector<uint8_t> rebuilt;
};

}  // namespace

bool passesAsRead(std::span<const uint8_t> bytes, const Layout& layout) {
  return bytes.size() >= sz(layout.UsedFrameBytes()) && checksumHolds(bytes.data() + kHeaderBytes, layout);
}

std::optional<std::vector<uint8_t>> recoverShard(std::span<const uint8_t> bytes,
                                                 std::span<const float> confidence,
                                                 ReedSolomon& intra, const Layout& layout) {
  std::vector<uint8_t> work;
  const uint8_t* shard = recoverInPlace(bytes, confidence, intra, layout, work);
  if (shard == nullptr) return std::nullopt;
  return std::vector<uint8_t>(shard, shard + sz(layout.ShardSize()));
}

Result<std::vector<uint8_t>> decode(std::span<const ReadFrame> frames, const Layout& layout,
                                    Stats& stats) {
  if (auto valid = layout.Validate(); !valid) return fail(valid.error());
  auto intra = ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  if (!intra) return fail(Error::wrap("fec: intra-frame code", intra.error()));
  auto inter = ReedSolomon::New(static_cast<int>(layout.InterData), static_cast<int>(layout.InterParity));
  if (!inter) return fail(Error::wrap("fec: inter-frame code", inter.error()));

  const auto perBlock = static_cast<uint32_t>(layout.FramesPerBlock());
  const size_t shardSize = sz(layout.ShardSize());
  // Shards that passed as read stay in their frames, which outlive this call.
  std::map<uint32_t, std::map<uint32_t, filedShard>> filed;
  std::vector<uint8_t> work;  // a frame being repaired, reused from frame to frame
  bool any = false;
  uint32_t declared = 0;
  for (const ReadFrame& f : frames) {
    const auto header = parseHeader(f.Bytes);
    if (!header) {
      if (!f.Speculative) ++stats.BadHeader;
      continue;
    }
    const uint8_t* shard = recoverInPlace(f.Bytes, f.Confidence, *intra, layout, work);
    if (shard == nullptr) {
      if (!f.Speculative) ++stats.Unrepaired;
      continue;
    }
    if (header->Shard >= perBlock) {
      if (!f.Speculative) ++stats.Rejected;
      continue;
    }
    if (!any) {
      declared = header->PayloadLength;
      any = true;
    } else if (header->PayloadLength != declared) {
      ++stats.Rejected;
      continue;
    }
    auto& block = filed[header->Block];
    if (block.contains(header->Shard)) continue;  // the first copy filed wins
    filedShard& entry = block[header->Shard];
    if (shard == f.Bytes.data() + kHeaderBytes + kChecksumBytes) {  // passed as read
      entry.data = shard;
    } else {
      entry.rebuilt.assign(shard, shard + shardSize);
      entry.data = entry.rebuilt.data();
    }
    ++stats.Accepted;
    if (f.Speculative) ++stats.Reframed;
  }
  if (!any) return fail(ErrNoReadableFrames);

  const size_t blockPayload = sz(layout.BlockPayload());
  const size_t interData = sz(layout.InterData);
  const size_t blocks = std::max<size_t>(1, (size_t{declared} + blockPayload - 1) / blockPayload);
  // Every block is checked before the output is allocated, so a frame that claims a huge
  // payload costs no memory unless its blocks really arrived.
  for (size_t j = 0; j < blocks; ++j) {
    const auto it = filed.find(static_cast<uint32_t>(j));
    const size_t have = it == filed.end() ? 0 : it->second.size();
    if (have < interData) {
      return fail(ErrTooManyFramesLost,
                  fmt::format("block {} has {} of the {} frames it needs", j, have, interData));
    }
  }
  std::vector<uint8_t> output(blocks * blockPayload);
  std::vector<uint8_t> unused(shardSize);  // stands in for missing parity shards, never read
  std::array<uint8_t*, kFieldSize> slots{};
  for (size_t j = 0; j < blocks; ++j) {
    auto& have = filed.at(static_cast<uint32_t>(j));
    ShardSet present;
    for (size_t k = 0; k < perBlock; ++k) {
      const auto it = have.find(static_cast<uint32_t>(k));
      if (k < interData) {
        slots[k] = output.data() + j * blockPayload + k * shardSize;
        if (it != have.end()) std::copy_n(it->second.data, shardSize, slots[k]);
      } else {
        // The code only reads present parity shards; a cast keeps one pointer type for all.
        slots[k] = it != have.end() ? const_cast<uint8_t*>(it->second.data) : unused.data();
      }
      present[k] = it != have.end();
    }
    if (auto ok = inter->ReconstructData({slots.data(), perBlock}, present, shardSize); !ok) {
      return fail(Error::wrap(fmt::format("fec: reconstructing block {}", j), ok.error()));
    }
  }
  if (output.size() < declared) {
    return fail(ErrTooManyFramesLost,
                fmt::format("recovered {} bytes, header declares {}", output.size(), declared));
  }
  output.resize(declared);
  return output;
}

Decoded DecodeStats(std::span<const ReadFrame> frames, const Layout& layout) {
  Decoded result;
  result.Payload = decode(frames, layout, result.Stats);
  return result;
}

}  // namespace morvantile::fec
