#include "fec/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/endian.h"
#include "fec/crc32.h"

namespace morvantile::fec {
namespace {

constexpr uint64_t kMaxPayload = uint64_t{1} << 32;  // the header's 32-bit length field
// Intra shards shorter than this are encoded column-wise across many frames at once, so the
// code runs on long rows instead of one tiny codeword per frame.
constexpr size_t kColumnwiseBelow = 64;
// Frames per column-wise batch: bounds the scratch to T × kBatchFrames × IntraShardSize bytes.
constexpr size_t kBatchFrames = 4096;

size_t sz(int64_t v) {
  return static_cast<size_t>(v);
}

// Writes the CRC-32 of the inter shard already at frame offset 43, and the header.
void sealFrame(std::vector<uint8_t>& frame, const Layout& layout, int64_t block, int64_t shard,
               uint32_t payloadLength) {
  uint8_t* d = frame.data() + kHeaderBytes;
  storeBE(d, Crc32({d + kChecksumBytes, sz(layout.ShardSize())}));
  writeHeader(frame, static_cast<uint32_t>(block), static_cast<uint16_t>(shard), payloadLength);
}

Status encodeIntraInPlace(std::vector<uint8_t>& frame, const ReedSolomon& intra,
                          const Layout& layout) {
  const size_t s = sz(layout.IntraShardSize());
  std::array<uint8_t*, kFieldSize> shards{};
  for (size_t j = 0; j < static_cast<size_t>(intra.TotalShards()); ++j) {
    shards[j] = frame.data() + kHeaderBytes + j * s;
  }
  return intra.Encode({shards.data(), static_cast<size_t>(intra.TotalShards())}, s);
}

// Intra parity of frames[first, first + count), byte position by byte position: shard j of
// every frame is gathered into row j, one code call covers all of them, and the parity rows
// are scattered back.
Status encodeIntraColumnwise(std::span<Frame> frames, const ReedSolomon& intra,
                             const Layout& layout, std::vector<uint8_t>& scratch) {
  const size_t s = sz(layout.IntraShardSize());
  const size_t k = sz(layout.IntraData);
  const size_t t = static_cast<size_t>(intra.TotalShards());
  const size_t rowLen = frames.size() * s;
  scratch.resize(t * rowLen);
  for (size_t f = 0; f < frames.size(); ++f) {
    const uint8_t* src = frames[f].Bytes.data() + kHeaderBytes;
    for (size_t j = 0; j < k; ++j) std::copy_n(src + j * s, s, scratch.data() + j * rowLen + f * s);
  }
  std::array<uint8_t*, kFieldSize> rows{};
  for (size_t j = 0; j < t; ++j) rows[j] = scratch.data() + j * rowLen;
  if (auto ok = intra.Encode({rows.data(), t}, rowLen); !ok) return ok;
  for (size_t f = 0; f < frames.size(); ++f) {
    uint8_t* dst = frames[f].Bytes.data() + kHeaderBytes;
    for (size_t j = k; j < t; ++j) std::copy_n(scratch.data() + j * rowLen + f * s, s, dst + j * s);
  }
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> buildFrame(std::span<const uint8_t> interShard, int64_t block,
                                        int64_t shard, uint32_t payloadLength,
                                        const ReedSolomon& intra, const Layout& layout) {
  const size_t s = sz(layout.IntraShardSize());
  const size_t k = sz(layout.IntraData);
  const size_t t = sz(layout.IntraData + layout.IntraParity);
  std::vector<uint8_t> d(k * s);
  storeBE(d.data(), Crc32(interShard));
  std::copy_n(interShard.begin(), std::min(interShard.size(), d.size() - kChecksumBytes),
              d.begin() + kChecksumBytes);
  std::vector<std::vector<uint8_t>> shards(t, std::vector<uint8_t>(s));
  for (size_t j = 0; j < k; ++j)
    std::copy_n(d.begin() + static_cast<ptrdiff_t>(j * s), s, shards[j].begin());
  std::array<uint8_t*, kFieldSize> pointers{};
  for (size_t j = 0; j < t; ++j) pointers[j] = shards[j].data();
  if (auto ok = intra.Encode({pointers.data(), t}, s); !ok) {
    return fail(Error::wrap(fmt::format("fec: encoding frame {}/{}", block, shard), ok.error()));
  }
  std::vector<uint8_t> frame(sz(layout.FrameBytes));
  writeHeader(frame, static_cast<uint32_t>(block), static_cast<uint16_t>(shard), payloadLength);
  for (size_t j = 0; j < t; ++j) {
    std::copy(shards[j].begin(), shards[j].end(),
              frame.begin() + kHeaderBytes + static_cast<ptrdiff_t>(j * s));
  }
  return frame;
}

Result<std::vector<Frame>> Encode(std::span<const uint8_t> payload, const Layout& layout) {
  if (auto valid = layout.Validate(); !valid) return fail(valid.error());
  const uint64_t length = payload.size();
  if (length >= kMaxPayload) {
    return fail(ErrInvalidLayout,
                fmt::format("payload of {} bytes does not fit the 32-bit length field", length));
  }
  auto inter =
      ReedSolomon::New(static_cast<int>(layout.InterData), static_cast<int>(layout.InterParity));
  if (!inter) return fail(Error::wrap("fec: inter-frame code", inter.error()));
  auto intra =
      ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  if (!intra) return fail(Error::wrap("fec: intra-frame code", intra.error()));

  const size_t shardSize = sz(layout.ShardSize());
  const size_t blockPayload = sz(layout.BlockPayload());
  const size_t perBlock = sz(layout.FramesPerBlock());
  const size_t blocks = std::max<size_t>(1, (payload.size() + blockPayload - 1) / blockPayload);
  const auto payloadLength = static_cast<uint32_t>(length);

  // The inter shards are built in place, at frame offset 43 of their own frames, so the
  // inter-frame code writes its parity straight into the parity frames.
  std::vector<Frame> frames;
  frames.reserve(blocks * perBlock);
  std::array<uint8_t*, kFieldSize> shards{};
  for (size_t i = 0; i < blocks; ++i) {
    for (size_t k = 0; k < perBlock; ++k) {
      Frame& f = frames.emplace_back(Frame{static_cast<int64_t>(i), static_cast<int64_t>(k),
                                           std::vector<uint8_t>(sz(layout.FrameBytes))});
      shards[k] = f.Bytes.data() + kHeaderBytes + kChecksumBytes;
      if (k >= sz(layout.InterData)) continue;
      const size_t start = i * blockPayload + k * shardSize;
      if (start >= payload.size()) continue;
      const size_t n = std::min(shardSize, payload.size() - start);
      std::copy_n(payload.begin() + static_cast<ptrdiff_t>(start), n, shards[k]);
    }
    if (auto ok = inter->Encode({shards.data(), perBlock}, shardSize); !ok) {
      return fail(Error::wrap(fmt::format("fec: encoding block {}", i), ok.error()));
    }
    for (size_t k = 0; k < perBlock; ++k) {
      Frame& f = frames[i * perBlock + k];
      sealFrame(f.Bytes, layout, f.Block, f.Shard, payloadLength);
    }
  }

  if (sz(layout.IntraShardSize()) >= kColumnwiseBelow) {
    for (Frame& f : frames) {
      if (auto ok = encodeIntraInPlace(f.Bytes, *intra, layout); !ok) {
        return fail(
            Error::wrap(fmt::format("fec: encoding frame {}/{}", f.Block, f.Shard), ok.error()));
      }
    }
  } else {
    std::vector<uint8_t> scratch;
    for (size_t first = 0; first < frames.size(); first += kBatchFrames) {
      const size_t count = std::min(kBatchFrames, frames.size() - first);
      auto batch = std::span<Frame>(frames).subspan(first, count);
      if (auto ok = encodeIntraColumnwise(batch, *intra, layout, scratch); !ok) {
        return fail(Error::wrap(
            fmt::format("fec: encoding frame {}/{}", batch[0].Block, batch[0].Shard), ok.error()));
      }
    }
  }
  return frames;
}

BlockEncoder::BlockEncoder(const Layout& layout, uint64_t payloadLength, ReedSolomon inter,
                           ReedSolomon intra)
    : layout_(layout),
      payloadLength_(payloadLength),
      blocks_(std::max<int64_t>(
          1, static_cast<int64_t>((payloadLength + sz(layout.BlockPayload()) - 1) /
                                  sz(layout.BlockPayload())))),
      inter_(std::move(inter)),
      intra_(std::move(intra)) {}

Result<std::unique_ptr<BlockEncoder>> BlockEncoder::New(const Layout& layout,
                                                        uint64_t payloadLength) {
  if (auto valid = layout.Validate(); !valid) return fail(valid.error());
  if (payloadLength >= kMaxPayload) {
    return fail(
        ErrInvalidLayout,
        fmt::format("payload of {} bytes does not fit the 32-bit length field", payloadLength));
  }
  auto inter =
      ReedSolomon::New(static_cast<int>(layout.InterData), static_cast<int>(layout.InterParity));
  if (!inter) return fail(Error::wrap("fec: inter-frame code", inter.error()));
  auto intra =
      ReedSolomon::New(static_cast<int>(layout.IntraData), static_cast<int>(layout.IntraParity));
  if (!intra) return fail(Error::wrap("fec: intra-frame code", intra.error()));
  return std::unique_ptr<BlockEncoder>(
      new BlockEncoder(layout, payloadLength, std::move(*inter), std::move(*intra)));
}

size_t BlockEncoder::BlockBytes(int64_t index) const {
  const uint64_t begin = static_cast<uint64_t>(index) * sz(layout_.BlockPayload());
  if (begin >= payloadLength_) return 0;
  return static_cast<size_t>(
      std::min<uint64_t>(sz(layout_.BlockPayload()), payloadLength_ - begin));
}

Result<std::span<const Frame>> BlockEncoder::Encode(int64_t index, std::span<const uint8_t> data) {
  const size_t shardSize = sz(layout_.ShardSize());
  const size_t perBlock = sz(layout_.FramesPerBlock());
  const size_t interData = sz(layout_.InterData);
  const auto payloadLength = static_cast<uint32_t>(payloadLength_);
  frames_.resize(perBlock);
  std::array<uint8_t*, kFieldSize> shards{};
  for (size_t k = 0; k < perBlock; ++k) {
    Frame& f = frames_[k];
    f.Block = index;
    f.Shard = static_cast<int64_t>(k);
    f.Bytes.assign(sz(layout_.FrameBytes), 0);
    shards[k] = f.Bytes.data() + kHeaderBytes + kChecksumBytes;
    if (k >= interData) continue;
    const size_t start = k * shardSize;
    if (start >= data.size()) continue;
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(start),
                std::min(shardSize, data.size() - start), shards[k]);
  }
  if (auto ok = inter_.Encode({shards.data(), perBlock}, shardSize); !ok) {
    return fail(Error::wrap(fmt::format("fec: encoding block {}", index), ok.error()));
  }
  for (Frame& f : frames_) sealFrame(f.Bytes, layout_, f.Block, f.Shard, payloadLength);
  if (sz(layout_.IntraShardSize()) >= kColumnwiseBelow) {
    for (Frame& f : frames_) {
      if (auto ok = encodeIntraInPlace(f.Bytes, intra_, layout_); !ok) {
        return fail(
            Error::wrap(fmt::format("fec: encoding frame {}/{}", f.Block, f.Shard), ok.error()));
      }
    }
  } else if (auto ok = encodeIntraColumnwise(frames_, intra_, layout_, scratch_); !ok) {
    return fail(Error::wrap(fmt::format("fec: encoding frame {}/{}", index, 0), ok.error()));
  }
  return std::span<const Frame>(frames_);
}

}  // namespace morvantile::fec
