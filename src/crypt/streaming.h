// The chunked authenticated stream, piece by piece: a sealer that takes the plaintext in pieces
// of any size and writes the container as it goes, and an opener that reads a container and
// hands out authenticated plaintext chunk by chunk.
//
// Both produce and accept exactly the bytes of `Seal` and `Open`: the container is the same
// header and records, and every failure is the error `Open` reports for the same container,
// in the same order. Memory is a batch of chunks (about 4 MiB, or a few chunks when chunks
// are larger), whatever the plaintext's length; the chunks of a batch are sealed or opened on
// several cores at once.
//
// Opening authenticates each chunk before handing it out, but a truncated container is only
// recognised at its end: a caller writing the plaintext out must write it somewhere provisional
// (a PendingFile) and keep it only once Read has returned 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/parallel.h"
#include "crypt/header.h"
#include "crypt/identity.h"
#include "crypt/stream.h"

namespace morvantile::crypt {

// How a streaming sealer or opener spreads its work.
struct StreamTuning {
  unsigned Workers = 0;   // threads sealing or opening a batch's chunks; 0 takes DefaultWorkers()
  size_t BatchBytes = 0;  // plaintext per batch; 0 takes about 4 MiB (at least a chunk a worker)
};

// Seals a plaintext written in pieces. The header goes to `out` when the writer is made;
// each batch of chunks goes out as soon as it is known not to hold the last chunk, and
// Finish seals the rest, the last chunk included. Not for use from several threads at once;
// `out` is written from a thread of the writer's own (one write at a time, the next batch
// being sealed meanwhile), and only Finish says that everything reached it.
class SealWriter final : public ByteSink {
 public:
  // Checks the options as Seal does (the same errors), makes the header and master key and
  // writes the header.
  static Result<std::unique_ptr<SealWriter>> New(const SealOptions& options, ByteSink& out,
                                                 StreamTuning tuning = {});
  // The same for a header and master key already made (newPassphraseHeader, newHybridHeader).
  static Result<std::unique_ptr<SealWriter>> FromHeader(NewHeader made, ByteSink& out,
                                                        StreamTuning tuning = {});
  ~SealWriter() override;
  SealWriter(const SealWriter&) = delete;
  SealWriter& operator=(const SealWriter&) = delete;

  Status Write(std::span<const uint8_t> data) override;
  // Seals and writes what is pending, the last piece marked as the end of the stream (an empty
  // last chunk when nothing was written). Writing after Finish is an error.
  Status Finish();

  const Header& header() const { return header_; }
  uint64_t PlaintextSize() const { return plaintext_; }

 private:
  SealWriter(Header header, streamCipher cipher, ByteSink& out, StreamTuning tuning);
  Status flush(size_t count, bool lastIsEnd);

  Header header_;
  streamCipher cipher_;
  WorkerPool pool_;
  size_t chunk_;  // plaintext bytes per chunk
  size_t slots_;  // chunks per batch
  // Two batches of slots of [length, plaintext → ciphertext, tag]: one is filled and sealed
  // while the other is being written out.
  std::vector<uint8_t> batches_[2];
  uint8_t* batch_;      // the one being filled
  size_t slot_ = 0;     // the slot being filled
  size_t fill_ = 0;     // plaintext bytes in that slot
  uint64_t index_ = 0;  // chunk index of slot 0
  uint64_t plaintext_ = 0;
  bool finished_ = false;
  std::optional<Error> failed_;
  AsyncSink writer_;  // last, so that it has stopped before the batches go
};

// Opens a container read from `in`: first the header (Begin), then, once unlocked, the
// plaintext. As a ByteSource it yields the plaintext in order and returns 0 only after the
// end-of-stream chunk has authenticated with nothing after it.
class OpenReader final : public ByteSource {
 public:
  // Reads the header (at most 1183 bytes) and parses it; ParseHeader's errors. No key work.
  // `in` is borrowed for the reader's lifetime.
  static Result<std::unique_ptr<OpenReader>> Begin(ByteSource& in, StreamTuning tuning = {});
  ~OpenReader() override;
  OpenReader(const OpenReader&) = delete;
  OpenReader& operator=(const OpenReader&) = delete;

  const Header& header() const { return header_; }

  // Derives the keys from the passphrase or the identity (the header's mode decides, as in
  // Open; `identity` may be null), with Open's errors.
  Status Unlock(std::span<const uint8_t> passphrase, const PrivateIdentity* identity);

  // The next piece of authenticated plaintext, valid until the next call; empty at the end.
  Result<std::span<const uint8_t>> Next();
  Result<size_t> Read(std::span<uint8_t> into) override;

 private:
  OpenReader(ByteSource& in, Header header, StreamTuning tuning);
  Status fill();
  Status nextBatch();

  ByteSource& in_;
  Header header_;
  WorkerPool pool_;
  std::optional<streamCipher> cipher_;
  size_t chunk_ = 0;
  size_t slots_ = 0;
  std::vector<uint8_t> input_;  // container bytes read ahead
  size_t start_ = 0, end_ = 0;  // unparsed bytes: input_[start_, end_)
  bool eof_ = false;
  struct Record {
    size_t at;        // first byte after the length field, in input_
    uint32_t length;  // ciphertext and tag
  };
  std::vector<Record> records_;   // the batch's records
  std::vector<uint8_t> outcome_;  // 0: does not authenticate, 1: inside the stream, 2: its end
  std::vector<uint8_t> plain_;    // one chunk's plaintext per slot
  std::vector<std::span<const uint8_t>> ready_;  // the batch's chunks, handed out in order
  size_t handed_ = 0;
  std::span<const uint8_t> current_;  // what Read has not copied out yet
  uint64_t index_ = 0;                // index of the next chunk to parse
  bool done_ = false;                 // the end-of-stream chunk is out (or about to be)
  std::optional<Error> failed_;
};

}  // namespace morvantile::crypt
