/*
 * Implements the batched forms of sealing and opening. SealWriter copies plaintext into the slots
 * of the current batch, each slot laid out as a record (length field, chunk, room for the tag).
 * When a batch is full and more data follows, it seals every slot in place on the worker pool,
 * submits the records to an asynchronous writer, and switches to the other of two batch buffers;
 * Finish seals the partly filled slot as the last chunk. OpenReader reads and parses the header in
 * Begin and takes the key in Unlock, which Next requires. Next then frames a batch of records from
 * its read buffer, opens them in parallel and checks the results in stream order. Any failure is
 * kept and returned by every later call.
 */
#include "crypt/streaming.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/parallel.h"
#include "common/secret.h"
#include "crypt/primitives.h"

namespace morvantile::crypt {
namespace {

// The 4-byte big-endian length that opens each record.
constexpr size_t kLengthField = 4;
// A batch holds about this much plaintext, and at least one chunk per worker, within
// kBatchCeiling.
constexpr size_t kBatchTarget = size_t{4} << 20;
constexpr size_t kBatchCeiling = size_t{64} << 20;
// Below this much work in a batch, handing chunks to other threads costs more than it saves.
constexpr size_t kParallelFrom = size_t{256} << 10;

// Runs work(i) for i in [0, count) on the pool, or on the calling thread for a small batch.
template <typename Work>
void runBatch(WorkerPool& pool, size_t count, size_t bytes, const Work& work) {
  // The decision rests on the plaintext bytes in the batch, not on the chunk count.
  if (bytes < kParallelFrom) {
    for (size_t i = 0; i < count; ++i) work(i);
  } else {
    pool.Run(count, work);
  }
}

// Big-endian, the byte order of the record length field.
void storeU32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint32_t loadU32(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

unsigned workersOf(const StreamTuning& tuning) {
  return tuning.Workers == 0 ? DefaultWorkers() : tuning.Workers;
}

// Slots per batch. With a 65536-byte chunk, no override and 8 workers: max(4 MiB, 8 × 65536) = 4
// MiB, divided by 65536 = 64 slots; a chunk larger than the ceiling still gets 1 slot.
size_t slotsFor(size_t chunk, const StreamTuning& tuning) {
  const size_t wanted = tuning.BatchBytes != 0
                            ? tuning.BatchBytes
                            : std::max(kBatchTarget, size_t{workersOf(tuning)} * chunk);
  return std::max<size_t>(1, std::min(wanted, kBatchCeiling) / chunk);
}

}  // namespace

// ---- sealing ----

SealWriter::SealWriter(Header header, streamCipher cipher, ByteSink& out, StreamTuning tuning)
    : header_(std::move(header)),
      cipher_(std::move(cipher)),
      pool_(workersOf(tuning)),
      chunk_(header_.ChunkSize),
      slots_(slotsFor(chunk_, tuning)),
      writer_(out) {
  // Two buffers of slots_ records at their largest size each, so one can be sealed and filled
  // while the other is written.
  for (auto& b : batches_) b.resize(slots_ * (chunk_ + kChunkOverhead));
  batch_ = batches_[0].data();
}

SealWriter::~SealWriter() {
  (void)writer_.Wait();
  for (auto& b : batches_) wipe(b.data(), b.size());
}

Result<std::unique_ptr<SealWriter>> SealWriter::New(const SealOptions& options, ByteSink& out,
                                                    StreamTuning tuning) {
  if (auto st = options.validate(); !st) return fail(st.error());
  // Zero becomes the default chunk size, matching SealOptions.
  const uint32_t c = options.ChunkSize == 0 ? kDefaultChunkSize : options.ChunkSize;
  auto made = options.Recipient ? newHybridHeader(*options.Recipient, c)
                                : newPassphraseHeader(options.Passphrase, c, options.KDF);
  if (!made) return fail(made.error());
  return FromHeader(std::move(*made), out, tuning);
}

Result<std::unique_ptr<SealWriter>> SealWriter::FromHeader(NewHeader made, ByteSink& out,
                                                           StreamTuning tuning) {
  // Checked again here so the slot arithmetic never sees an out-of-range chunk size, whatever path
  // built the header.
  if (made.header.ChunkSize < kMinChunkSize || made.header.ChunkSize > kMaxChunkSize) {
    return fail(Error::plain(fmt::format("crypt: chunk size {} is outside [{}, {}]",
                                         made.header.ChunkSize, kMinChunkSize, kMaxChunkSize)));
  }
  auto cipher = newChunkWriter(made.header, made.masterKey);
  if (!cipher) return fail(cipher.error());
  auto header = made.header.MarshalBinary();
  if (!header) return fail(header.error());
  std::unique_ptr<SealWriter> writer(
      new SealWriter(std::move(made.header), std::move(*cipher), out, tuning));
  // The header goes straight to the sink before the writer is returned, so it precedes every batch
  // the writer submits.
  if (auto st = out.Write(*header); !st) return fail(st.error());
  return writer;
}

Status SealWriter::Write(std::span<const uint8_t> data) {
  // A failure is sticky: every later call returns it.
  if (failed_) return fail(*failed_);
  if (finished_) return fail(Error::plain("crypt: write after the end of the stream"));
  const size_t stride = chunk_ + kChunkOverhead;
  while (!data.empty()) {
    // A slot moves on only when more plaintext arrives, so a chunk that ends exactly on the data's
    // end stays in place for Finish to mark as last. Writing exactly 131072 bytes at chunk 65536
    // leaves slot 1 full, and Finish seals slots 0 and 1, with slot 1 last.
    if (fill_ == chunk_) {
      // The slot is full and more plaintext follows, so its chunk is not the last.
      if (slot_ + 1 == slots_) {
        // Flushes the whole batch when its final slot is full and more data follows; none of these
        // chunks is the last.
        if (auto st = flush(slots_, false); !st) return st;
        slot_ = 0;
      } else {
        ++slot_;
      }
      fill_ = 0;
    }
    const size_t n = std::min(chunk_ - fill_, data.size());
    // Plaintext lands after the slot's length field, where sealing in place expects it.
    std::memcpy(batch_ + slot_ * stride + kLengthField + fill_, data.data(), n);
    fill_ += n;
    plaintext_ += n;
    data = data.subspan(n);
  }
  return {};
}

Status SealWriter::Finish() {
  if (failed_) return fail(*failed_);
  // A second Finish is a no-op.
  if (finished_) return {};
  finished_ = true;
  // fill_ is 0 here only when nothing was ever written: after a flush, the loop always copies at
  // least one byte before returning.
  if (auto st = flush(slot_ + 1, true); !st) return st;
  // Waits so every record, not just the submitted ones, has reached the sink before success is
  // reported.
  if (auto st = writer_.Wait(); !st) {
    failed_ = st.error();
    return st;
  }
  return {};
}

Status SealWriter::flush(size_t count, bool lastIsEnd) {
  // index_ counts the chunks already sealed, so the cap is checked before this batch uses any
  // index.
  if (index_ + count > kMaxChunks) {
    failed_ = Error(ErrTooManyChunks);
    return fail(*failed_);
  }
  const size_t stride = chunk_ + kChunkOverhead;
  // Every chunk is sealed in place: its ciphertext replaces its plaintext and the tag follows.
  runBatch(pool_, count, count * chunk_, [&](size_t i) {
    // Only the final slot of the final flush carries the end-of-stream flag.
    const bool last = lastIsEnd && i + 1 == count;
    const size_t length = last ? fill_ : chunk_;
    uint8_t* record = batch_ + i * stride;
    // The length field counts the ciphertext and the 16-byte tag.
    storeU32(record, static_cast<uint32_t>(length + kAeadTagSize));
    const std::span<uint8_t> text(record + kLengthField, length + kAeadTagSize);
    cipher_.seal(text.first(length), static_cast<uint32_t>(index_ + i), last, text);
  });
  index_ += count;
  const size_t lastLength = lastIsEnd ? fill_ : chunk_;
  // All records are full but the last. Three slots at chunk 65536 with 10 bytes in the last: 2 ×
  // 65556 + 20 + 10 = 131142 bytes.
  const size_t bytes = (count - 1) * stride + kChunkOverhead + lastLength;
  // Written while the other batch is filled and sealed.
  if (auto st = writer_.Submit(std::span<const uint8_t>(batch_, bytes)); !st) {
    failed_ = st.error();
    return st;
  }
  // Alternates the two buffers, so the next batch never overwrites the one just submitted.
  batch_ = batch_ == batches_[0].data() ? batches_[1].data() : batches_[0].data();
  return {};
}

// ---- opening ----

OpenReader::OpenReader(ByteSource& in, Header header, StreamTuning tuning)
    : in_(in), header_(std::move(header)), pool_(workersOf(tuning)), chunk_(header_.ChunkSize) {
  slots_ = slotsFor(chunk_, tuning);
  // Room for a batch of the largest records, and for what was read ahead with the header.
  input_.resize(std::max(slots_ * (chunk_ + kChunkOverhead), kHybridHeaderSize));
  // One chunk-sized plaintext slot per record in a batch; chunk k decrypts into slot k.
  plain_.resize(slots_ * chunk_);
  ready_.reserve(slots_);
  records_.reserve(slots_);
  outcome_.reserve(slots_);
}

OpenReader::~OpenReader() {
  wipe(plain_.data(), plain_.size());
}

Result<std::unique_ptr<OpenReader>> OpenReader::Begin(ByteSource& in, StreamTuning tuning) {
  // Reads as many bytes as the larger header size; ParseHeader gets only what the source gave.
  std::vector<uint8_t> head(kHybridHeaderSize);
  auto got = ReadFull(in, head);
  if (!got) return fail(got.error());
  auto parsed = ParseHeader(std::span<const uint8_t>(head).first(*got));
  if (!parsed) return fail(parsed.error());
  std::unique_ptr<OpenReader> reader(new OpenReader(in, std::move(parsed->header), tuning));
  // What was read beyond the header is the start of the chunk stream.
  const size_t extra = *got - parsed->consumed;
  std::memcpy(reader->input_.data(), head.data() + parsed->consumed, extra);
  reader->end_ = extra;
  return reader;
}

Status OpenReader::Unlock(std::span<const uint8_t> passphrase, const PrivateIdentity* identity) {
  auto masterKey = masterKeyFor(header_, passphrase, identity);
  if (!masterKey) return fail(masterKey.error());
  auto cipher = newChunkWriter(header_, *masterKey);
  if (!cipher) return fail(cipher.error());
  cipher_.emplace(std::move(*cipher));
  return {};
}

Status OpenReader::fill() {
  // Moves the unread bytes to the front so a read can fill the rest of the buffer.
  if (start_ > 0) {
    std::memmove(input_.data(), input_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // A read of 0 bytes marks the end of the source; after that no further reads are made.
  while (end_ < input_.size() && !eof_) {
    auto n = in_.Read(std::span<uint8_t>(input_).subspan(end_));
    if (!n) return fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
  return {};
}

Status OpenReader::nextBatch() {
  if (auto st = fill(); !st) return st;
  std::vector<Record>& records = records_;
  records.clear();
  std::optional<Error> parseError;
  // For chunk 65536 the largest record is 65552 bytes.
  const uint64_t maxSealed = uint64_t{chunk_} + kAeadTagSize;
  size_t pos = start_;
  // Open's checks on each record's framing, in its order; a record not yet wholly read ends
  // the batch (the buffer holds a batch's worth of the largest records, so a batch always
  // has at least one unless the container ends or breaks first).
  while (records.size() < slots_) {
    // The absolute chunk index, used in error messages.
    const uint64_t i = index_ + records.size();
    const size_t avail = end_ - pos;
    if (avail == 0) {
      // Ending without bytes left is truncation: a stream only ends after a chunk flagged as last.
      if (eof_) parseError = Error(ErrTruncatedStream);
      break;
    }
    if (avail < kLengthField) {
      if (eof_) {
        parseError = Error::detail(ErrTruncatedStream,
                                   fmt::format("{} trailing bytes are not a chunk length", avail));
      }
      break;
    }
    const uint32_t length = loadU32(input_.data() + pos);
    // A length below the tag or above the maximum is malformed whether or not more input could
    // come.
    if (length < kAeadTagSize) {
      parseError = Error::detail(ErrMalformedHeader,
                                 fmt::format("chunk {} declares {} bytes, below the {}-byte tag", i,
                                             length, kAeadTagSize));
      break;
    }
    if (length > maxSealed) {
      parseError = Error::detail(
          ErrMalformedHeader, fmt::format("chunk {} declares {} bytes, above the {}-byte maximum",
                                          i, length, maxSealed));
      break;
    }
    const size_t present = avail - kLengthField;
    // An incomplete record waits for the next fill unless the source has ended.
    if (length > present) {
      if (eof_) {
        parseError = Error::detail(
            ErrTruncatedStream,
            fmt::format("chunk {} declares {} bytes, {} are present", i, length, present));
      }
      break;
    }
    records.push_back(Record{pos + kLengthField, length});
    pos += kLengthField + length;
  }
  // The buffer holds a full batch of the largest records, so this means the sizing rule was
  // broken.
  if (records.empty() && !parseError) {
    return fail(Error::plain("crypt: internal error: no chunk fits the read buffer"));
  }

  std::vector<uint8_t>& outcome = outcome_;
  outcome.assign(records.size(), 0);
  // Decrypts every record in parallel; results go to outcome_ and are judged in order below.
  runBatch(pool_, records.size(), records.size() * chunk_, [&](size_t k) {
    const Record& r = records[k];
    const std::span<const uint8_t> sealed(input_.data() + r.at, r.length);
    const std::span<uint8_t> into(plain_.data() + k * chunk_, r.length - kAeadTagSize);
    const auto index = static_cast<uint32_t>(index_ + k);
    // Tried first as a middle chunk, then as the last; the flag is in both nonce and associated
    // data, so at most one can authenticate. 1 marks a middle chunk, 2 the end.
    if (cipher_->open(sealed, index, false, into)) {
      outcome[k] = 1;
    } else if (cipher_->open(sealed, index, true, into)) {
      outcome[k] = 2;
    }
  });

  ready_.clear();
  handed_ = 0;
  // Walked in stream order, so the first failing chunk is the one reported and nothing past an end
  // chunk is handed out.
  for (size_t k = 0; k < records.size(); ++k) {
    const uint64_t i = index_ + k;
    if (outcome[k] == 0) {
      ready_.clear();
      return fail(ErrAuthFailed, fmt::format("chunk {}", i));
    }
    ready_.emplace_back(plain_.data() + k * chunk_, records[k].length - kAeadTagSize);
    if (outcome[k] == 2) {
      const size_t after = records[k].at + records[k].length;
      // Reads the rest of the source, so data after the end chunk is caught whether it is still in
      // the source or already in the buffer.
      auto rest = Drain(in_);
      if (!rest) {
        ready_.clear();
        return fail(rest.error());
      }
      // With 3 bytes left in the buffer after the record and none in the source, trailing is 3 and
      // the stream fails.
      const uint64_t trailing = (end_ - after) + *rest;
      if (trailing > 0) {
        ready_.clear();
        return fail(ErrAuthFailed,
                    fmt::format("{} bytes follow the end-of-stream chunk", trailing));
      }
      // Marks the stream as ended; Next hands out what is ready and then returns empty.
      start_ = end_ = 0;
      eof_ = true;
      done_ = true;
      index_ = i + 1;
      return {};
    }
    // A non-final chunk at the largest 32-bit index would leave no index for the next chunk.
    if (i == kMaxChunks - 1) {
      ready_.clear();
      return fail(ErrTooManyChunks);
    }
  }
  // Reported only after the complete records before it authenticate, so an earlier authentication
  // failure wins.
  if (parseError) {
    ready_.clear();
    return fail(*parseError);
  }
  index_ += records.size();
  // Consumed records are dropped at the next fill's compaction.
  start_ = pos;
  return {};
}

Result<std::span<const uint8_t>> OpenReader::Next() {
  if (failed_) return fail(*failed_);
  // Unlock must succeed before any chunk can be read.
  if (!cipher_) return fail(Error::plain("crypt: container read before it was unlocked"));
  while (true) {
    while (handed_ < ready_.size()) {
      const std::span<const uint8_t> piece = ready_[handed_++];
      // Empty pieces are skipped, so an empty result always means the end of the stream.
      if (!piece.empty()) return piece;
    }
    if (done_) return std::span<const uint8_t>();
    if (auto st = nextBatch(); !st) {
      failed_ = st.error();
      return fail(*failed_);
    }
  }
}

// Serves the current piece across calls; a return of 0 for a non-empty buffer means the stream has
// ended.
Result<size_t> OpenReader::Read(std::span<uint8_t> into) {
  if (into.empty()) return size_t{0};
  if (current_.empty()) {
    auto next = Next();
    if (!next) return fail(next.error());
    current_ = *next;
    if (current_.empty()) return size_t{0};
  }
  const size_t n = std::min(into.size(), current_.size());
  std::memcpy(into.data(), current_.data(), n);
  current_ = current_.subspan(n);
  return n;
}

}  // namespace morvantile::crypt
