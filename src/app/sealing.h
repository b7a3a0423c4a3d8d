// Sealing a file into a container and opening a container back into a payload: the path that
// every front end runs, from the file on disk to the container and back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/files.h"
#include "app/passphrases.h"
#include "common/error.h"
#include "common/io.h"
#include "container/payload.h"
#include "container/payload_stream.h"
#include "crypt/header.h"
#include "crypt/identity.h"

namespace morvantile::app {

struct SealRequest {
  std::string input;        // the file to seal
  std::string name;         // the name stored in the payload; empty takes the input's last element
  bool keepModTime = true;  // store the input's modification time; false stores the zero time
  int64_t ceiling = kInputCeiling;
  std::string to;    // recipient text or file; empty for a passphrase
  std::string sign;  // signer text or file; empty for none
  bool noCompress = false;
  crypt::KDFParams kdf;    // passphrase mode
  uint32_t chunkSize = 0;  // 0 for the default
  // Asked for the sealing passphrase (passphrase mode) and for a locked signer's passphrase.
  PassphraseProvider passphrase;
  // Told the recipient once it is resolved, before anything is asked or packed.
  std::function<void(const crypt::PublicIdentity&)> onRecipient;
};

struct Sealed {
  std::vector<uint8_t> container;
  int64_t inputLength = 0;
};

// Reads, packs (compressing when that helps, signing when asked) and seals the input.
Result<Sealed> SealFile(const SealRequest& request);

struct SealedFile {
  int64_t inputLength = 0;
  int64_t sealedLength = 0;
};

// SealFile from file to file: the payload is packed from the input as it is read and sealed
// chunk by chunk into `out`, whose Commit the caller makes. Memory stays at a few megabytes
// whatever the input's size; compression runs on every core. The bytes are those of SealFile.
// Inputs that are not regular files (pipes, devices) go through SealFile.
Result<SealedFile> SealFileTo(const SealRequest& request, OutputFile& out);

// SealFileTo into the open file `fd` (`name` in error texts) with compression's scratch files in
// `scratchDir`: for a container that goes elsewhere than to a file of its own, such as a reply.
Result<SealedFile> SealInto(const SealRequest& request, int fd, const std::string& name,
                            const std::string& scratchDir);

// A sealed container in a file without a name, positioned at its start.
struct SealedScratch {
  UniqueFd fd;
  int64_t inputLength = 0;
  int64_t sealedLength = 0;
};
// SealInto an unnamed file in `dir`, which should be on the file system the container's next
// form is headed for: the container is about as large as the input.
Result<SealedScratch> SealToScratch(const SealRequest& request, const std::string& dir);

struct OpenRequest {
  std::string identity;  // private identity text or file; empty for the stored default
  std::string from;      // the signer demanded; empty for any
  bool requireSignature = false;
  // Asked for the container's passphrase (passphrase mode) and a locked identity's passphrase.
  PassphraseProvider passphrase;
};

// Opens a whole container: the header decides between passphrase and identity; the payload is
// unpacked, its signature verified and its signer checked against the request.
Result<container::Payload> OpenContainer(std::span<const uint8_t> sealed,
                                         const OpenRequest& request);

struct OpenedFile {
  std::string path;  // where the data went
  uint64_t size = 0;
  std::optional<crypt::PublicIdentity> signer;
};

// OpenContainer from file to file: the container at `input` is authenticated and unpacked
// chunk by chunk into a file that takes its final name, `output` or else the payload's own name,
// only once the whole stream, the payload's lengths, its signature and its signer have been
// checked. An existing file is replaced only with `force`. Memory stays at a few megabytes.
Result<OpenedFile> OpenFileTo(const std::string& input, const OpenRequest& request,
                              const std::string& output, bool force);
// The same for a container read from `containerFd` from its current position (`containerName`
// in error texts).
Result<OpenedFile> OpenFileTo(int containerFd, const std::string& containerName,
                              const OpenRequest& request, const std::string& output, bool force);

// OpenFileTo's checks with the data written to `dataFd`, an empty file open for reading and
// writing that the caller keeps or drops; on failure its content is unspecified. Scratch copies
// go to `scratchDir`.
Result<container::Unpacked> OpenInto(int containerFd, const std::string& containerName,
                                     const OpenRequest& request, int dataFd,
                                     const std::string& scratchDir);

// The bytes passphrase-mode sealing adds to a payload of `packedSize` bytes with the default
// chunk size: the header and the framing and tag of each chunk, at least one chunk.
int64_t sealOverhead(int64_t packedSize);

struct SizeEstimate {
  int64_t inputSize = 0;   // the file on disk
  int64_t sealedSize = 0;  // after packing and passphrase-mode sealing, unsigned
};
// What sealing `path` would make, without a key: the file is packed as sealing would pack it.
Result<SizeEstimate> EstimateSealedSize(const std::string& path, bool noCompress,
                                        int64_t ceiling = kInputCeiling);

}  // namespace morvantile::app
