// The FEC decoder: repairs each frame read back from a video with its intra-frame code (guided
// by the per-byte confidences, checked by the CRC-32), files the frames' inter shards by block
// and shard, and rebuilds each block with the inter-frame code.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "fec/layout.h"
#include "fec/reedsolomon.h"

namespace morvantile::fec {

inline constexpr ErrorKind ErrTooManyFramesLost{"fec: too many frames lost to reconstruct"};
inline constexpr ErrorKind ErrNoReadableFrames{"fec: no readable frames"};

// One frame as read back.
struct ReadFrame {
  std::vector<uint8_t> Bytes;  // after demodulation and de-whitening
  // One per byte of Bytes, 0 … 1; or none when the frame passes as read (passesAsRead), as
  // the decoder consults confidences only to repair a frame. Single precision: frames are
  // kept until the decoding ends, and rounding keeps the order of any two confidences (equal
  // ones only when they differ by less than a float can tell).
  std::vector<float> Confidence;
  bool Speculative = false;  // from an alternative framing of a picture
};

// The counters of one decoding.
struct Stats {
  int64_t Accepted = 0;    // frames whose shard was filed (a new block-and-shard pair)
  int64_t BadHeader = 0;   // primary frames without a readable header
  int64_t Unrepaired = 0;  // primary frames whose header was read but whose repair failed
  int64_t Rejected = 0;    // shard index out of range (primary), or a different payload length
  int64_t Reframed = 0;    // filed frames that came from an alternative framing

  // Primary readings that yielded nothing, less those rescued by an alternative framing.
  int64_t Lost() const { return BadHeader + Unrepaired + Rejected - Reframed; }

  friend bool operator==(const Stats&, const Stats&) = default;
};

struct Decoded {
  Result<std::vector<uint8_t>> Payload;
  fec::Stats Stats;  // filled also when decoding fails
};

// A decoding fed one frame at a time, with what decode gives for the same frames in the same
// order: the same payload or error and the same counters. Each frame is read, repaired and
// counted as it arrives and then dropped; only inter shards are kept, and only those a block
// still needs: none for a (block, shard) pair already filed, none once a block holds InterData
// of them, none for a block past the end that the first filed frame declares. So at most
// InterData × ⌈declared ÷ BlockPayload⌉ shards are ever kept (about the payload's size), however
// many frames arrive; a picture repeated for an hour costs one shard. Filed shards have passed
// their CRC-32, so which copy of a pair is kept does not matter.
class StreamDecoder {
 public:
  // Validates the layout and makes the two codes, with decode's errors.
  static Result<std::unique_ptr<StreamDecoder>> New(const Layout& layout);
  ~StreamDecoder();

  // Reads one frame: `confidence` is consulted only to repair a frame that does not pass as
  // read, and may then be empty (the shards are tried in index order).
  void Add(std::span<const uint8_t> bytes, std::span<const float> confidence, bool speculative);
  void Add(const ReadFrame& frame) { Add(frame.Bytes, frame.Confidence, frame.Speculative); }

  // The payload of every frame added so far; may be called again after more frames.
  Result<std::vector<uint8_t>> Finish();
  // The same, block by block into `out` without holding the whole payload: every block is
  // checked to be complete before the first byte is written.
  Status FinishTo(ByteSink& out);

  const fec::Stats& Stats() const { return stats_; }
  // Inter shards held now.
  size_t Kept() const { return kept_; }

 private:
  struct Block {
    std::array<uint64_t, 4> seen{};  // shard indexes filed, as bits
    int64_t filed = 0;
    std::map<uint32_t, std::vector<uint8_t>> shards;  // kept until the block can be rebuilt
  };
  explicit StreamDecoder(const Layout& layout);
  Status checkComplete(size_t& blocks) const;
  template <typename Emit>
  Status rebuild(size_t blocks, const Emit& emit);

  Layout layout_;
  std::optional<ReedSolomon> intra_, inter_;
  fec::Stats stats_;
  bool any_ = false;
  uint32_t declared_ = 0;
  std::map<uint32_t, Block> blocks_;
  size_t kept_ = 0;
  std::vector<uint8_t> work_;  // a frame being repaired, reused from frame to frame
};

// The payload carried by `frames`, with the counters of the decoding.
Decoded DecodeStats(std::span<const ReadFrame> frames, const Layout& layout);

// The same, counting into `stats`.
Result<std::vector<uint8_t>> decode(std::span<const ReadFrame> frames, const Layout& layout,
                                    Stats& stats);

// One frame's inter shard (ShardSize bytes): as read when its CRC-32 holds, else rebuilt by
// declaring its IntraParity least confident intra shards lost. Empty when neither works.
std::optional<std::vector<uint8_t>> recoverShard(std::span<const uint8_t> bytes,
                                                 std::span<const float> confidence,
                                                 ReedSolomon& intra, const Layout& layout);

// Whether a frame's bytes hold at least UsedFrameBytes and an inter shard that matches its
// CRC-32 as read: then recoverShard takes the shard without consulting any confidence.
bool passesAsRead(std::span<const uint8_t> bytes, const Layout& layout);

// The intra shard indexes 0 … T − 1, least confident first (stable for equal scores); in
// index order when fewer than UsedFrameBytes confidences are given.
std::vector<int> shardsByConfidence(std::span<const float> confidence, const Layout& layout);

}  // namespace morvantile::fec
