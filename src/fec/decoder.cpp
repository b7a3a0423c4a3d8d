#include "fec/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numeric>

#include "common/endian.h"
#include "fec/crc32.h"

namespace morvantile::fec {
namespace {

size_t sz(int64_t v) {
  return static_cast<size_t>(v);
}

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
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return score[static_cast<size_t>(a)] < score[static_cast<size_t>(b)];
  });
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
  for (size_t e = 0; e < sz(layout.IntraParity); ++e)
    present[static_cast<size_t>(order[e])] = false;
  if (!intra.ReconstructData({shards.data(), t}, present, s)) return nullptr;
  if (checksumHolds(work.data(), layout)) return work.data() + kChecksumBytes;
  return nullptr;
}

}  // namespace

bool passesAsRead(std::span<const uint8_t> bytes, const Layout& layout) {
  return bytes.size() >= sz(layout.UsedFrameBytes()) &&
         checksumHolds(bytes.data() + kHeaderBytes, layout);
}

std::optional<std::vector<uint8_t>> recoverShard(std::span<const uint8_t> bytes,
                                                 std::span<const float> confidence,
                                                 ReedSolomon& intra, const Layout& layout) {
  std::vector<uint8_t> work;
  const uint8_t* shard = recoverInPlace(bytes, confidence, intra, layout, work);
  if (shard == nullptr) return std::nullopt;
  return std::vector<uint8_t>(shard, shard + sz(layout.ShardSize()));
}

StreamDecoder::StreamDecoder(const Layout& layout) : layout_(layout) {}
StreamDecoder::~StreamDecoder() = default;

Result<std::unique_ptr<StreamDecoder>> StreamDecoder::New(const Layout& layout) {
  if (auto valid = layout.Validate(); !valid) return fail(valid.error());
  std::unique_ptr<StreamDecoder> d(new StreamDecoder(layout));
  auto intra =
      ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  if (!intra) return fail(Error::wrap("fec: intra-frame code", intra.error()));
  auto inter =
      ReedSolomon::New(static_cast<int>(layout.InterData), static_cast<int>(layout.InterParity));
  if (!inter) return fail(Error::wrap("fec: inter-frame code", inter.error()));
  d->intra_.emplace(std::move(*intra));
  d->inter_.emplace(std::move(*inter));
  return d;
}

void StreamDecoder::Add(std::span<const uint8_t> bytes, std::span<const float> confidence,
                        bool speculative) {
  const auto header = parseHeader(bytes);
  if (!header) {
    if (!speculative) ++stats_.BadHeader;
    return;
  }
  const uint8_t* shard = recoverInPlace(bytes, confidence, *intra_, layout_, work_);
  if (shard == nullptr) {
    if (!speculative) ++stats_.Unrepaired;
    return;
  }
  const auto perBlock = static_cast<uint32_t>(layout_.FramesPerBlock());
  if (header->Shard >= perBlock) {
    if (!speculative) ++stats_.Rejected;
    return;
  }
  if (!any_) {
    declared_ = header->PayloadLength;
    any_ = true;
  } else if (header->PayloadLength != declared_) {
    ++stats_.Rejected;
    return;
  }
  Block& block = blocks_[header->Block];
  uint64_t& word = block.seen[header->Shard / 64];
  const uint64_t bit = uint64_t{1} << (header->Shard % 64);
  if ((word & bit) != 0) return;  // the first copy filed wins
  word |= bit;
  ++block.filed;
  ++stats_.Accepted;
  if (speculative) ++stats_.Reframed;
  // Kept only while the block lacks data and lies within the declared payload.
  const size_t blockPayload = sz(layout_.BlockPayload());
  const size_t blocks = std::max<size_t>(1, (size_t{declared_} + blockPayload - 1) / blockPayload);
  if (header->Block < blocks && block.filed <= layout_.InterData) {
    block.shards.emplace(header->Shard,
                         std::vector<uint8_t>(shard, shard + sz(layout_.ShardSize())));
    ++kept_;
  }
}

Status StreamDecoder::checkComplete(size_t& blocks) const {
  if (!any_) return fail(ErrNoReadableFrames);
  const size_t blockPayload = sz(layout_.BlockPayload());
  const size_t interData = sz(layout_.InterData);
  blocks = std::max<size_t>(1, (size_t{declared_} + blockPayload - 1) / blockPayload);
  // Every block is checked before any output is made, so a frame that claims a huge payload
  // costs nothing unless its blocks really arrived.
  for (size_t j = 0; j < blocks; ++j) {
    const auto it = blocks_.find(static_cast<uint32_t>(j));
    const size_t have = it == blocks_.end() ? 0 : static_cast<size_t>(it->second.filed);
    if (have < interData) {
      return fail(ErrTooManyFramesLost,
                  fmt::format("block {} has {} of the {} frames it needs", j, have, interData));
    }
  }
  return {};
}

template <typename Emit>
Status StreamDecoder::rebuild(size_t blocks, const Emit& emit) {
  const auto perBlock = static_cast<size_t>(layout_.FramesPerBlock());
  const size_t shardSize = sz(layout_.ShardSize());
  const size_t blockPayload = sz(layout_.BlockPayload());
  const size_t interData = sz(layout_.InterData);
  std::vector<uint8_t> data(blockPayload);
  std::vector<uint8_t> unused(shardSize);  // stands in for missing parity shards, never read
  std::array<uint8_t*, kFieldSize> slots{};
  for (size_t j = 0; j < blocks; ++j) {
    auto& have = blocks_.at(static_cast<uint32_t>(j)).shards;
    ShardSet present;
    for (size_t k = 0; k < perBlock; ++k) {
      const auto it = have.find(static_cast<uint32_t>(k));
      if (k < interData) {
        slots[k] = data.data() + k * shardSize;
        if (it != have.end()) std::copy_n(it->second.data(), shardSize, slots[k]);
      } else {
        slots[k] = it != have.end() ? it->second.data() : unused.data();
      }
      present[k] = it != have.end();
    }
    if (auto ok = inter_->ReconstructData({slots.data(), perBlock}, present, shardSize); !ok) {
      return fail(Error::wrap(fmt::format("fec: reconstructing block {}", j), ok.error()));
    }
    const size_t begin = j * blockPayload;
    const size_t take = begin >= declared_ ? 0 : std::min(blockPayload, size_t{declared_} - begin);
    if (auto st = emit(std::span<const uint8_t>(data.data(), take)); !st) return st;
  }
  return {};
}

Result<std::vector<uint8_t>> StreamDecoder::Finish() {
  size_t blocks = 0;
  if (auto st = checkComplete(blocks); !st) return fail(st.error());
  std::vector<uint8_t> output;
  output.reserve(declared_);
  auto st = rebuild(blocks, [&](std::span<const uint8_t> piece) -> Status {
    output.insert(output.end(), piece.begin(), piece.end());
    return {};
  });
  if (!st) return fail(st.error());
  return output;
}

Status StreamDecoder::FinishTo(ByteSink& out) {
  size_t blocks = 0;
  if (auto st = checkComplete(blocks); !st) return st;
  return rebuild(blocks, [&](std::span<const uint8_t> piece) { return out.Write(piece); });
}

Result<std::vector<uint8_t>> decode(std::span<const ReadFrame> frames, const Layout& layout,
                                    Stats& stats) {
  auto decoder = StreamDecoder::New(layout);
  if (!decoder) return fail(decoder.error());
  for (const ReadFrame& f : frames) (*decoder)->Add(f);
  const Stats& counted = (*decoder)->Stats();
  stats.Accepted += counted.Accepted;
  stats.BadHeader += counted.BadHeader;
  stats.Unrepaired += counted.Unrepaired;
  stats.Rejected += counted.Rejected;
  stats.Reframed += counted.Reframed;
  return (*decoder)->Finish();
}

Decoded DecodeStats(std::span<const ReadFrame> frames, const Layout& layout) {
  Decoded result;
  result.Payload = decode(frames, layout, result.Stats);
  return result;
}

}  // namespace morvantile::fec
