// The FEC layout: how one frame's bytes are shared between the triple header, the intra-frame
// Reed-Solomon code (whose data shards hold a CRC-32 and the frame's inter shard) and padding,
// and how many frames make one block of the inter-frame code.
//
// Frame bytes (multi-byte integers big-endian):
//   0..38                 the 13-byte header, written three times
//   39..                  IntraData intra data shards, then IntraParity intra parity shards,
//                         IntraShardSize bytes each; the data shards read end to end hold the
//                         CRC-32 of the inter shard (4 bytes) and the inter shard itself
//   UsedFrameBytes..      zero padding
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"

namespace morvantile::fec {

inline constexpr ErrorKind ErrInvalidLayout{"fec: invalid layout"};

inline constexpr int64_t kHeaderCopyBytes = 13;
inline constexpr int64_t kHeaderCopies = 3;
inline constexpr int64_t kHeaderBytes = kHeaderCopyBytes * kHeaderCopies;  // 39
inline constexpr uint8_t kHeaderVersion = 1;
inline constexpr int64_t kChecksumBytes = 4;  // CRC-32 of the inter shard
inline constexpr int64_t kMaxShards = 256;    // symbols of GF(2^8), for each code

// A plain value, copied freely. Only a layout that passes Validate is usable by the encoder
// and the decoder.
struct Layout {
  int64_t FrameBytes = 0;   // bytes in one frame, header included
  int64_t IntraData = 0;    // data shards of the intra-frame code
  int64_t IntraParity = 0;  // parity shards of the intra-frame code
  int64_t InterData = 0;    // data frames per block
  int64_t InterParity = 0;  // parity frames per block

  // The first limit the layout breaks, or none.
  Status Validate() const;

  // (FrameBytes − 39) ÷ (IntraData + IntraParity); 0 without intra shards.
  int64_t IntraShardSize() const;
  // Payload bytes carried by one frame: the size of an inter shard.
  int64_t ShardSize() const;
  // Payload bytes carried by one block.
  int64_t BlockPayload() const;
  int64_t FramesPerBlock() const;
  // The header and the intra shards; the rest of the frame is padding.
  int64_t UsedFrameBytes() const;
  // Frames needed for n payload bytes; an empty payload still takes one block. 0 for a layout
  // without payload capacity.
  int64_t FrameCount(int64_t n) const;
  // Frame bytes sent per payload byte, less one; 0 without payload capacity.
  double Overhead() const;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// Sizes the intra-frame code for `frameBytes` and returns the validated layout; the inter
// counts are kept as given. Failures wrap ErrInvalidLayout.
Result<Layout> NewLayout(int64_t frameBytes, int64_t interData, int64_t interParity,
                         double intraParityRatio);

// The total intra shard count for n bytes after the header: the shard size and count
// (at most 256) that cover the most bytes, the larger count winning a tie.
int64_t bestShardCount(int64_t n);

// What one frame header says.
struct FrameHeader {
  uint32_t Block = 0;
  uint32_t Shard = 0;
  uint32_t PayloadLength = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Writes the three header copies into the first 39 bytes of `frame` (each copy cut short if
// the frame were shorter).
void writeHeader(std::span<uint8_t> frame, uint32_t block, uint16_t shard, uint32_t payloadLength);

// Reads a frame's header, tolerating damage: the first intact copy wins, else a byte-wise vote
// of the three copies is checked. Empty when no header can be read.
std::optional<FrameHeader> parseHeader(std::span<const uint8_t> frame);

// Decodes one 13-byte header copy; empty unless the version and the check are right.
std::optional<FrameHeader> decodeHeaderCopy(std::span<const uint8_t> copy);

// The low 16 bits of the CRC-32 (IEEE) of `data`.
uint16_t headerChecksum(std::span<const uint8_t> data);

}  // namespace morvantile::fec
