// The pieces the sealing and video routes share: the parsed request, sealing, opening, the
// signer check and the file reply. Internal to the browser interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "common/error.h"
#include "container/payload.h"
#include "container/payload_stream.h"
#include "crypt/identity.h"
#include "tools/cancel.h"
#include "webui/http.h"
#include "webui/tempfile.h"

namespace morvantile::webui {

// The parsed form of a seal, open, estimate, encode or decode request. It borrows from the
// request's form, which outlives it: secrets stay in the form's own wiped storage.
struct sealRequest {
  const http::FormFile* file =
      nullptr;                  // the uploaded "file" (its bytes are the data); null when none
  std::string name;             // the last path element of the upload's name
  std::string url;              // trimmed
  std::string_view passphrase;  // as sent
  std::string to;               // trimmed: a recipient's public identity text
  std::string_view sign;        // trimmed: a private identity text, plain or locked
  bool noCompress = false;
  std::string from;  // trimmed: the signer opening must find
  bool requireSignature = false;
  std::string_view identityPassphrase;  // as sent

  // Bytes of the uploaded file; 0 when none was sent.
  uint64_t size() const { return file != nullptr ? file->size() : 0; }
};

// A failure with the status code a handler gives to `fail`.
struct apiError {
  int status;
  Error err;
};
template <typename T>
using apiResult = std::expected<T, apiError>;

inline std::unexpected<apiError> failWith(int status, Error err) {
  return std::unexpected<apiError>(apiError{status, std::move(err)});
}

// The form with its file required (`readSealRequest`), or optional when an address is given
// (`readDecodeRequest`).
Result<sealRequest> readRequest(const http::Request& r, bool fileRequired);
inline Result<sealRequest> readSealRequest(const http::Request& r) {
  return readRequest(r, true);
}
inline Result<sealRequest> readDecodeRequest(const http::Request& r) {
  return readRequest(r, false);
}

// The identity in `sign`, unlocked with `identityPassphrase` when locked.
Result<crypt::PrivateIdentity> privateIdentity(const sealRequest& req);

// A container or a payload's data in a temporary file, and its size.
struct replyFile {
  TempFile file;
  uint64_t size = 0;
};

// The request's file sealed, streamed from the upload into a temporary file: memory stays at a
// few megabytes whatever the upload's size.
apiResult<replyFile> seal(const sealRequest& req);

// An opened container: what the payload says of its data, and the data.
struct openedFile {
  container::Unpacked payload;
  replyFile data;
};
// Opens the container in the file `containerFd` (from its start; `name` in error texts) into a
// temporary file, chunk by chunk, checked against what the request demands.
apiResult<openedFile> open(int containerFd, const std::string& name, const sealRequest& req);
// Compares the payload's signer with "from" and "requireSignature".
apiResult<void> checkSignature(const sealRequest& req,
                               const std::optional<crypt::PublicIdentity>& signer);
// Writes the payload's file as the reply, with its name and its signer's short form.
void writeOpened(http::ResponseWriter& w, openedFile opened);

// Sealing, opening and locking run Argon2id with 128 MiB and four lanes per call; a slot is
// held around each of them so that at most one per processor core (and at least two) runs at
// once, whatever the number of requests. Others wait for a slot.
class workSlot {
 public:
  workSlot();
  ~workSlot();
  workSlot(const workSlot&) = delete;
  workSlot& operator=(const workSlot&) = delete;
};

// Encodes the sealed container in `sealed` into the video file at `output` with FFmpeg; an
// ended `ctx` kills FFmpeg and stops the frame producer.
Status encodeToPath(const tools::CancelToken& ctx, const codec::Codec& codec,
                    const std::string& ffmpeg, const std::string& output, replyFile& sealed);

// The extension of an uploaded video's copy: the name's own, lower-cased, when it is 1 to 5
// characters long with its dot; else ".mp4".
std::string uploadExtension(std::string_view name);

// "attachment; filename=" and the name in double quotes with escapes.
std::string attachment(std::string_view name);

}  // namespace morvantile::webui
