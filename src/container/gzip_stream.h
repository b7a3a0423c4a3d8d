// gzip bodies without holding them: compression as concatenated members made on several cores,
// and inflation of a body that arrives in pieces, bounded as gzipDecompress is.
//
// Concatenated members are one gzip stream (RFC 1952, section 2.2): every conforming reader,
// gzipInflateAtMost included, reads them as the concatenation of their data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "common/io.h"

namespace morvantile::container {

// Input bytes per member. Fixed, so that the same data gives the same body whatever the number
// of cores; large enough that restarting the dictionary costs a negligible share of the ratio.
inline constexpr size_t kMemberSize = size_t{4} << 20;

// Places data bytes [offset, offset + into.size()) into `into`, all of them or an error.
using BlockReader = std::function<Status(uint64_t offset, std::span<uint8_t> into)>;

// Compresses `size` bytes of data, read through `read`, into members of kMemberSize input bytes
// (the last one shorter; one empty member for no data), each at level 9 with an empty header
// (no name, comment or extra field, modification time 0). `workers` members are compressed at
// once (0 takes DefaultWorkers()) and written to `out` in order. Returns the body's length, or
// nothing as soon as the body is known to exceed `limit` (`out` then holds part of it).
// Memory: two member-sized buffers per worker.
Result<std::optional<uint64_t>> gzipCompressMembers(uint64_t size, const BlockReader& read,
                                                    ByteSink& out, uint64_t limit,
                                                    unsigned workers = 0);

// Inflates a gzip body given in pieces into `out`, as gzipInflateAtMost does with the whole body:
// never more than `limit` bytes come out, and the faults and their texts are the same,
// "<kind>: gzip header: ..." in the first member's header, "<kind>: gzip body: ..." anywhere
// after, both of kind ErrMalformedPayload. After a fault every call returns it again.
class GzipInflater {
 public:
  static Result<std::unique_ptr<GzipInflater>> New(ByteSink& out, uint64_t limit);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // The next piece of the body. An error of `out` comes back unchanged.
  Status Update(std::span<const uint8_t> piece);
  // The body has ended: a member cut short is a fault.
  Status Finish();

  // More than `limit` bytes would have come out: `out` got exactly `limit`, and the rest of the
  // body is ignored (neither inflated nor checked).
  bool overflowed() const { return overflowed_; }
  // Bytes written to `out`.
  uint64_t produced() const { return produced_; }

 private:
  struct State;
  GzipInflater(ByteSink& out, uint64_t limit);
  Status header(std::span<const uint8_t>& piece);
  Status inflate(std::span<const uint8_t>& piece);
  Status trailer(std::span<const uint8_t>& piece);
  Error fault(std::string_view message) const;

  ByteSink& out_;
  uint64_t limit_;
  std::unique_ptr<State> state_;
  uint64_t produced_ = 0;
  bool overflowed_ = false;
  std::optional<Error> failed_;
};

}  // namespace morvantile::container
