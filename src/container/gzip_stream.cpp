#include "container/gzip_stream.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/parallel.h"
#include "common/secret.h"
#include "container/errors.h"
#include "container/gzip_words.h"

namespace morvantile::container {
namespace {

constexpr int kLevel = 9;
constexpr size_t kInflateBuffer = size_t{256} << 10;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A buffer that held plaintext, wiped when it goes.
struct WipedBuffer {
  std::vector<uint8_t> bytes;
  explicit WipedBuffer(size_t n = 0) : bytes(n) {}
  ~WipedBuffer() { wipe(bytes.data(), bytes.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
};

}  // namespace

Result<std::optional<uint64_t>> gzipCompressMembers(uint64_t size, const BlockReader& read,
                                                    ByteSink& out, uint64_t limit,
                                                    unsigned workers) {
  if (workers == 0) workers = DefaultWorkers();
  const uint64_t members = size == 0 ? 1 : (size + kMemberSize - 1) / kMemberSize;
  const size_t batch = static_cast<size_t>(std::min<uint64_t>(workers, members));

  struct Slot {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
    WipedBuffer input;
    WipedBuffer output;
    size_t inputSize = 0;
    size_t outputSize = 0;
  };
  std::vector<Slot> slots(batch);
  for (Slot& s : slots) {
    s.compressor.reset(libdeflate_alloc_compressor(kLevel));
    if (!s.compressor) {
      return fail(Error::wrap("container: initialising gzip",
                              Error::plain("libdeflate could not allocate a compressor")));
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(size, kMemberSize));
    s.input.bytes.resize(room);
    s.output.bytes.resize(libdeflate_gzip_compress_bound(s.compressor.get(), room));
  }

  WorkerPool pool(static_cast<unsigned>(batch));
  uint64_t written = 0;
  for (uint64_t first = 0; first < members; first += batch) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(batch, members - first));
    for (size_t k = 0; k < count; ++k) {
      const uint64_t offset = (first + k) * kMemberSize;
      Slot& s = slots[k];
      s.inputSize = static_cast<size_t>(std::min<uint64_t>(kMemberSize, size - offset));
      if (s.inputSize > 0) {
        if (auto st = read(offset, std::span<uint8_t>(s.input.bytes.data(), s.inputSize)); !st) {
          return fail(st.error());
        }
      }
    }
    pool.Run(count, [&](size_t k) {
      Slot& s = slots[k];
      s.outputSize = libdeflate_gzip_compress(s.compressor.get(), s.input.bytes.data(), s.inputSize,
                                              s.output.bytes.data(), s.output.bytes.size());
    });
    for (size_t k = 0; k < count; ++k) {
      const Slot& s = slots[k];
      if (s.outputSize == 0) {
        return fail(Error::wrap("container: compressing",
                                Error::plain("compressed data exceeds libdeflate's own bound")));
      }
      if (written + s.outputSize > limit) return std::optional<uint64_t>();
      if (auto st = out.Write(std::span<const uint8_t>(s.output.bytes.data(), s.outputSize)); !st) {
        return fail(st.error());
      }
      written += s.outputSize;
    }
  }
  return std::optional<uint64_t>(written);
}

// ---- inflation ----

struct GzipInflater::State {
  enum class Stage { Header, Deflate, Trailer };
  enum class Part { Fixed, ExtraLength, Extra, Name, Comment, HeaderCrc, Done };

  z_stream zs{};
  bool zlibReady = false;
  WipedBuffer buffer{kInflateBuffer};
  Stage stage = Stage::Header;
  bool first = true;  // the first member: its header faults are header faults

  // The member header being read.
  Part part = Part::Fixed;
  size_t seen = 0;  // header bytes seen
  std::array<uint8_t, kFixedHeaderSize> fixed{};
  uint8_t flags = 0;
  size_t need = 0;  // bytes still to read of the current part
  uint32_t headerCrc = 0;
  std::array<uint8_t, 2> small{};
  size_t smallHave = 0;

  // The member's data and trailer.
  uint32_t crc = 0;
  uint32_t length = 0;  // modulo 2^32, as ISIZE
  std::array<uint8_t, kTrailerSize> tail{};
  size_t tailHave = 0;

  ~State() {
    if (zlibReady) inflateEnd(&zs);
  }

  void startHeader() {
    stage = Stage::Header;
    part = Part::Fixed;
    seen = 0;
    need = kFixedHeaderSize;
    headerCrc = 0;
    smallHave = 0;
  }
};

GzipInflater::GzipInflater(ByteSink& out, uint64_t limit)
    : out_(out), limit_(limit), state_(std::make_unique<State>()) {}

GzipInflater::~GzipInflater() = default;

Result<std::unique_ptr<GzipInflater>> GzipInflater::New(ByteSink& out, uint64_t limit) {
  std::unique_ptr<GzipInflater> g(new GzipInflater(out, limit));
  if (inflateInit2(&g->state_->zs, -MAX_WBITS) != Z_OK) {
    return fail(Error::detail(ErrMalformedPayload, "gzip body: zlib could not start inflating"));
  }
  g->state_->zlibReady = true;
  g->state_->startHeader();
  return g;
}

Error GzipInflater::fault(std::string_view message) const {
  const bool inHeader = state_->first && state_->stage == State::Stage::Header;
  return Error::detail(ErrMalformedPayload,
                       fmt::format("{}: {}", inHeader ? "gzip header" : "gzip body", message));
}

Status GzipInflater::Update(std::span<const uint8_t> piece) {
  if (failed_) return fail(*failed_);
  while (!piece.empty() && !overflowed_) {
    Status st;
    switch (state_->stage) {
      case State::Stage::Header:
        st = header(piece);
        break;
      case State::Stage::Deflate:
        st = inflate(piece);
        break;
      case State::Stage::Trailer:
        st = trailer(piece);
        break;
    }
    if (!st) {
      failed_ = st.error();
      return st;
    }
  }
  return {};
}

Status GzipInflater::header(std::span<const uint8_t>& piece) {
  State& s = *state_;
  while (!piece.empty() && s.part != State::Part::Done) {
    const uint8_t b = piece.front();
    piece = piece.subspan(1);
    if (s.part != State::Part::HeaderCrc) s.headerCrc = libdeflate_crc32(s.headerCrc, &b, 1);
    ++s.seen;
    switch (s.part) {
      case State::Part::Fixed:
        s.fixed[kFixedHeaderSize - s.need] = b;
        if (--s.need > 0) break;
        if (s.fixed[0] != kId1 || s.fixed[1] != kId2 || s.fixed[2] != kMethodDeflate ||
            (s.fixed[3] & kFlagReserved) != 0) {
          return fail(fault(kInvalidHeader));
        }
        s.flags = s.fixed[3];
        s.part = State::Part::ExtraLength;
        s.smallHave = 0;
        break;
      case State::Part::ExtraLength:
        s.small[s.smallHave++] = b;
        if (s.smallHave < 2) break;
        s.need = static_cast<size_t>(s.small[0]) | static_cast<size_t>(s.small[1]) << 8;
        s.part = s.need > 0 ? State::Part::Extra : State::Part::Name;
        break;
      case State::Part::Extra:
        if (--s.need == 0) s.part = State::Part::Name;
        break;
      case State::Part::Name:
        if (b == 0) s.part = State::Part::Comment;
        break;
      case State::Part::Comment:
        if (b == 0) {
          s.part = State::Part::HeaderCrc;
          s.smallHave = 0;
        }
        break;
      case State::Part::HeaderCrc:
        s.small[s.smallHave++] = b;
        if (s.smallHave == 2) {
          const uint32_t stored =
              static_cast<uint32_t>(s.small[0]) | static_cast<uint32_t>(s.small[1]) << 8;
          if ((s.headerCrc & 0xffff) != stored) return fail(fault(kInvalidHeader));
          s.part = State::Part::Done;
        }
        break;
      case State::Part::Done:
        break;
    }
    // Skip the optional parts the flags leave out, so that the next byte lands where it belongs.
    if (s.part == State::Part::ExtraLength && (s.flags & kFlagExtra) == 0)
      s.part = State::Part::Name;
    if (s.part == State::Part::Name && (s.flags & kFlagName) == 0) s.part = State::Part::Comment;
    if (s.part == State::Part::Comment && (s.flags & kFlagComment) == 0) {
      s.part = State::Part::HeaderCrc;
      s.smallHave = 0;
    }
    if (s.part == State::Part::HeaderCrc && (s.flags & kFlagHeaderCrc) == 0)
      s.part = State::Part::Done;
  }
  if (s.part == State::Part::Done) {
    if (inflateReset(&s.zs) != Z_OK) return fail(fault(kCorruptInput));
    s.stage = State::Stage::Deflate;
    s.crc = 0;
    s.length = 0;
  }
  return {};
}

Status GzipInflater::inflate(std::span<const uint8_t>& piece) {
  State& s = *state_;
  s.zs.next_in = const_cast<Bytef*>(piece.data());
  s.zs.avail_in = static_cast<uInt>(std::min<size_t>(piece.size(), UINT32_MAX));
  const size_t offered = s.zs.avail_in;
  int rc = Z_OK;
  size_t madeInAll = 0;
  while (true) {
    // One byte of room beyond the limit tells an overflow from an exact fit.
    const uint64_t left = limit_ - produced_;
    const uint64_t room = left == UINT64_MAX ? left : left + 1;
    const size_t give = static_cast<size_t>(std::min<uint64_t>(s.buffer.bytes.size(), room));
    s.zs.next_out = s.buffer.bytes.data();
    s.zs.avail_out = static_cast<uInt>(give);
    rc = ::inflate(&s.zs, Z_NO_FLUSH);
    const size_t made = give - s.zs.avail_out;
    madeInAll += made;
    if (made > 0) {
      const size_t keep = static_cast<size_t>(std::min<uint64_t>(made, left));
      if (keep > 0) {
        if (auto st = out_.Write(std::span<const uint8_t>(s.buffer.bytes.data(), keep)); !st)
          return st;
      }
      s.crc = libdeflate_crc32(s.crc, s.buffer.bytes.data(), made);
      s.length += static_cast<uint32_t>(made);
      produced_ += keep;
      if (keep < made) {
        overflowed_ = true;
        piece = {};
        return {};
      }
    }
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail(fault(kCorruptInput));
    if (rc == Z_MEM_ERROR) return fail(Error::plain("container: inflating: out of memory"));
    // Z_OK or Z_BUF_ERROR: a full buffer is emptied and inflation goes on; otherwise all the
    // input it could take is taken.
    if (rc == Z_BUF_ERROR || s.zs.avail_out != 0) break;
  }
  const size_t used = offered - s.zs.avail_in;
  if (used == 0 && madeInAll == 0 && rc != Z_STREAM_END) return fail(fault(kCorruptInput));
  piece = piece.subspan(used);
  if (rc == Z_STREAM_END) {
    s.stage = State::Stage::Trailer;
    s.tailHave = 0;
  }
  return {};
}

Status GzipInflater::trailer(std::span<const uint8_t>& piece) {
  State& s = *state_;
  const size_t n = std::min(kTrailerSize - s.tailHave, piece.size());
  std::memcpy(s.tail.data() + s.tailHave, piece.data(), n);
  s.tailHave += n;
  piece = piece.subspan(n);
  if (s.tailHave < kTrailerSize) return {};
  auto le32 = [&](size_t at) {
    return static_cast<uint32_t>(s.tail[at]) | static_cast<uint32_t>(s.tail[at + 1]) << 8 |
           static_cast<uint32_t>(s.tail[at + 2]) << 16 |
           static_cast<uint32_t>(s.tail[at + 3]) << 24;
  };
  if (le32(0) != s.crc || le32(4) != s.length) return fail(fault(kInvalidChecksum));
  s.first = false;
  s.startHeader();
  return {};
}

Status GzipInflater::Finish() {
  if (failed_) return fail(*failed_);
  if (overflowed_) return {};
  const State& s = *state_;
  std::optional<Error> e;
  switch (s.stage) {
    case State::Stage::Header:
      if (s.seen == 0) {
        if (s.first) e = fault(kEndOfInput);
      } else {
        e = fault(kUnexpectedEnd);
      }
      break;
    case State::Stage::Deflate:
      e = fault(kCorruptInput);
      break;
    case State::Stage::Trailer:
      e = fault(kUnexpectedEnd);
      break;
  }
  if (e) {
    failed_ = *e;
    return fail(*e);
  }
  return {};
}

}  // namespace morvantile::container
