// The FEC encoder: cuts a payload into blocks of InterData frames, adds InterParity parity
// frames per block with the inter-frame code, and lays out each frame with its triple header,
// the CRC-32 of its inter shard and the intra-frame code's parity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "fec/layout.h"
#include "fec/reedsolomon.h"

namespace morvantile::fec {

// One encoded frame.
struct Frame {
  int64_t Block = 0;  // block index, from 0
  int64_t Shard = 0;  // data frames 0 … InterData − 1, then parity frames up to FramesPerBlock − 1
  std::vector<uint8_t> Bytes;  // FrameBytes bytes
};

// Every frame of `payload`, ordered by block and then by shard. The same payload and layout
// always give byte-identical frames. Fails for a layout that does not validate (its error
// unchanged) and for payloads of 2^32 bytes or more.
Result<std::vector<Frame>> Encode(std::span<const uint8_t> payload, const Layout& layout);

// Encode one block at a time, for a payload read as it goes: the frames of block j are those
// Encode makes for it, and only one block's frames exist at once.
class BlockEncoder {
 public:
  // Encode's errors for a layout that does not validate or a payload of 2^32 bytes or more.
  static Result<std::unique_ptr<BlockEncoder>> New(const Layout& layout, uint64_t payloadLength);

  // Blocks of the payload (1 for an empty one).
  int64_t Blocks() const { return blocks_; }
  // Payload bytes block `index` carries: BlockPayload, less for the last block.
  size_t BlockBytes(int64_t index) const;
  // The FramesPerBlock frames of block `index` from its BlockBytes(index) payload bytes; valid
  // until the next call.
  Result<std::span<const Frame>> Encode(int64_t index, std::span<const uint8_t> data);

 private:
  BlockEncoder(const Layout& layout, uint64_t payloadLength, ReedSolomon inter, ReedSolomon intra);

  Layout layout_;
  uint64_t payloadLength_;
  int64_t blocks_;
  ReedSolomon inter_, intra_;
  std::vector<Frame> frames_;
  std::vector<uint8_t> scratch_;
};

// The bytes of one frame carrying `interShard` (ShardSize bytes) as shard `shard` of block
// `block`, with the intra-frame code `intra` of the layout. Encode produces the same bytes for
// every frame, in bulk.
Result<std::vector<uint8_t>> buildFrame(std::span<const uint8_t> interShard, int64_t block,
                                        int64_t shard, uint32_t payloadLength,
                                        const ReedSolomon& intra, const Layout& layout);

}  // namespace morvantile::fec
