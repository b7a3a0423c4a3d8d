// The payload format for files of any size: packing from a file to a sink as the payload is
// produced, and unpacking from a source into a file, without holding the data in memory.
//
// PackFile makes the bytes PackWith makes for the same data, and OpenTo accepts what Open
// accepts, with the same errors in the same order; only where Open hands back the data, OpenTo
// writes it to a file. Memory stays at a few megabytes plus two compression buffers per
// worker, whatever the file's size.
//
// Where the bytes go on the way:
// - A compressed body must be complete before the payload can begin, because the payload states
//   the body's length and the gzip form is used only when strictly shorter than the data; so
//   packing compresses to an unnamed scratch file first and then writes the payload from it.
// - A signature covers the whole payload and its signer is only known from the payload's end.
//   Signing reads the body twice (once for the Ed25519 nonce and the ML-DSA message
//   representative, once more for the Ed25519 challenge while the payload is written);
//   verifying reads the body once more after it has been unpacked, from the output file (a
//   stored body) or from a scratch copy (a compressed body). Nothing of the payload is mapped
//   into memory: a mapping would make the whole file count as resident memory, and a file
//   truncated under it would kill the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/io.h"
#include "container/payload.h"

namespace morvantile::container {

struct StreamOptions {
  unsigned Workers = 0;  // compression threads; 0 takes DefaultWorkers()
  // Where scratch files go (a compressed body, a body kept for its signature check): best on
  // the file system of the output, not on a memory-backed one. Empty: the system's temporary
  // directory.
  std::string ScratchDir;
};

// What PackFile made.
struct PackedFile {
  uint64_t Size = 0;  // the data's length
  container::Compression Compression = container::Compression::Stored;
  uint64_t PayloadSize = 0;  // bytes written to the sink
};

// PackWith for the regular file open at `fd`: the data is read from offset 0 by position (the
// descriptor's own position is left alone) and the payload goes to `out` as it is produced.
// `path` names the file in error texts. Fails when the file turns out shorter than measured
// while it is read; a signed body read twice must not change in between (a change would make
// a signature that does not verify).
Result<PackedFile> PackFile(int fd, std::string_view path, const Metadata& metadata,
                            const PackOptions& options, ByteSink& out,
                            const StreamOptions& stream = {});

// What OpenTo found: Open's Payload without the data, which went to the file.
struct Unpacked {
  std::string Name;
  Time ModTime = kZeroTime;
  uint64_t Size = 0;
  container::Compression Compression = container::Compression::Stored;
  std::optional<crypt::PublicIdentity> Signer;
};

// Open for a payload read from `in` to its end: on success `dataFd` (an empty file open for
// reading and writing, normally a PendingFile) holds exactly the data. On failure its content
// is unspecified and must be discarded. An error of `in` wins over anything wrong in the
// payload, since a whole-buffer opener would have failed before looking at the payload: the
// source is read to its end before a payload fault is reported.
Result<Unpacked> OpenTo(ByteSource& in,
                        std::span<const uint8_t, crypt::kFingerprintSize> recipientFingerprint,
                        int dataFd, const StreamOptions& stream = {});

}  // namespace morvantile::container
