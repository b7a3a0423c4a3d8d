// The route table, the page and asset handlers, and the sealing API: profiles, keygen, seal
// and open, with the request reader and the file reply they share with the video routes.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <semaphore>
#include <thread>

#include "app/files.h"
#include "app/sealing.h"
#include "common/files.h"
#include "common/io.h"
#include "common/oserror.h"
#include "common/text.h"
#include "crypt/header.h"
#include "crypt/keyfile.h"
#include "crypt/stream.h"
#include "profile/profile.h"
#include "webui/api.h"
#include "webui/assets.h"
#include "webui/limits.h"
#include "webui/server.h"

namespace morvantile::webui {

// Each route is registered with how its body is read. Routes given no Body mode read and drop
// their body. Form routes get an in-memory budget.
void Server::routes() {
  using http::Body;
  // The returned Handler captures this, so the Server must outlive every handler stored in mux_.
  auto bind = [this](void (Server::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
  };
  mux_.handle("GET /{$}", bind(&Server::handleIndex));
  mux_.handle("GET /app.js", handleAsset("assets/app.js", "text/javascript; charset=utf-8"));
  mux_.handle("GET /app.css", handleAsset("assets/app.css", "text/css; charset=utf-8"));
  mux_.handle("GET /api/profiles", bind(&Server::handleProfiles));
  mux_.handle("POST /api/keygen", bind(&Server::handleKeygen));
  mux_.handle("GET /api/identity", bind(&Server::handleIdentity));
  mux_.handle("POST /api/identity/install", bind(&Server::handleInstallIdentity), Body::Form,
              kInstallFormMemory);
  mux_.handle("POST /api/seal", bind(&Server::handleSeal), Body::Multipart, kSealFormMemory);
  mux_.handle("POST /api/open", bind(&Server::handleOpen), Body::Multipart, kSealFormMemory);
  // The video routes are added to the same table after these.
  videoRoutes();
}

// The page is the embedded index with only the first {{TOKEN}} and the first {{VERSION}} replaced.
// A placeholder that is absent is skipped without error.
void Server::handleIndex(http::ResponseWriter& w, http::Request&) {
  auto page = embeddedFile("assets/index.html");
  if (!page) {
    plainText(w, 500, "interface missing from the binary");
    return;
  }
  std::string text(*page);
  auto replaceFirst = [&text](std::string_view placeholder, std::string_view value) {
    size_t at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  };
  replaceFirst("{{TOKEN}}", token_);
  replaceFirst("{{VERSION}}", Version);
  // The cookie and content type are set before write, because the reply is written once with the
  // headers it holds at that moment.
  setCookie(w);
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.write(200, std::move(text));
}

// The path and content type are moved into the closure. The embedded file is looked up on every
// request, and a missing one gets 404, not 500.
http::Handler Server::handleAsset(std::string path, std::string contentType) {
  return [path = std::move(path), contentType = std::move(contentType)](http::ResponseWriter& w,
                                                                        http::Request&) {
    auto file = embeddedFile(path);
    if (!file) {
      plainText(w, 404, "404 page not found");
      return;
    }
    w.setHeader("Content-Type", contentType);
    w.write(200, std::string(*file));
  };
}

// ---------------------------------------------------------------------------------------------
// Shared pieces.

namespace {

// hardware_concurrency may return 0 when unknown. The floor of 2 turns 0 or 1 into 2, while 8
// cores give 8.
unsigned slotCount() {
  unsigned cores = std::thread::hardware_concurrency();
  return std::max(2u, cores);
}

// The semaphore is built on first use, with initialisation guarded by the language. Its count is
// capped at its template maximum: 2000 cores would give 1024 slots.
std::counting_semaphore<1024>& slots() {
  static std::counting_semaphore<1024> s(static_cast<std::ptrdiff_t>(std::min(1024u, slotCount())));
  return s;
}

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The constructor blocks until a slot is free, and the destructor returns it. A slot is therefore
// held exactly as long as the workSlot variable lives.
workSlot::workSlot() {
  slots().acquire();
}
workSlot::~workSlot() {
  slots().release();
}

std::string attachment(std::string_view name) {
  return "attachment; filename=" + quote(name);
}

// Rules: a form error fails at once. A missing file is accepted only when no file is required and
// a url is given. A file together with a url is refused. Sizes are checked against kUploadLimit
// with ">", so a file of exactly 512 MiB passes and one byte more fails.
Result<sealRequest> readRequest(const http::Request& r, bool fileRequired) {
  const http::Form& form = r.form();
  if (form.error()) return fail(Error::wrap("reading the form", *form.error()));
  sealRequest req;
  req.url = std::string(trimSpace(form.value("url")));
  const http::FormFile* file = form.file("file");
  if (file == nullptr) {
    if (fileRequired || req.url.empty())
      return fail(Error::wrap("no file submitted", http::ErrMissingFile));
  } else {
    if (file->size() > kUploadLimit) {
      return fail(Error::plain(
          fmt::format("file exceeds the {} MiB limit of the interface", kUploadLimit >> 20)));
    }
    // req.file points into the request's form, so it is valid only while the Request lives.
    req.file = file;
    req.name = std::string(baseName(file->filename()));
    if (!req.url.empty()) return fail(Error::plain("give a file or an address, not both"));
  }
  // Passphrases are taken untrimmed, unlike the other fields, so leading and trailing spaces are
  // part of them.
  req.passphrase = form.value("passphrase");
  req.to = std::string(trimSpace(form.value("to")));
  req.sign = trimSpace(form.value("sign"));
  req.noCompress = form.value("noCompress") == "1";
  req.from = std::string(trimSpace(form.value("from")));
  req.requireSignature = form.value("requireSignature") == "1";
  req.identityPassphrase = form.value("identityPassphrase");
  return req;
}

// A locked identity without a passphrase is refused before a slot is taken. The request then never
// waits for a slot only to fail.
Result<crypt::PrivateIdentity> privateIdentity(const sealRequest& req) {
  if (crypt::IsLockedIdentity(req.sign) && req.identityPassphrase.empty()) {
    return fail(Error::plain("this identity is protected; supply its passphrase"));
  }
  workSlot slot;
  return crypt::UnlockIdentity(req.sign, bytesOf(req.identityPassphrase));
}

namespace {

// Hands the request's passphrase to a use case that asks for one.
app::PassphraseProvider fromForm(std::string_view passphrase) {
  // The provider returns the same passphrase for every prompt. It captures a view, so the form's
  // text must outlive the use case call.
  return [passphrase](const app::PassphraseRequest&) -> Result<SecretBytes> {
    return SecretBytes(passphrase);
  };
}

// A private identity as the plain text the use cases parse: never a locked text, never a
// path, never empty, so that nothing the page sends can name a file of this machine or fall
// back to the stored identity.
struct plainIdentity {
  // The identity's text, which the use case parses as given.
  SecretBytes text;
  std::string copy;  // the use case's own copy, wiped with this
  explicit plainIdentity(const crypt::PrivateIdentity& id) : text(id.String()), copy(text.view()) {}
  // Only copy is wiped here, since that is the buffer the use case is handed.
  ~plainIdentity() { wipe(copy.data(), copy.size()); }
  // Copying is deleted, so each identity text lives in a single plainIdentity and is wiped by it
  // once.
  plainIdentity(const plainIdentity&) = delete;
  plainIdentity& operator=(const plainIdentity&) = delete;
};

}  // namespace

// A recipient takes precedence: when "to" is set, the passphrase is neither checked nor used.
// Input errors get 400. Temp-file and SealInto failures get 500.
apiResult<replyFile> seal(const sealRequest& req) {
  // Everything the request could get wrong is checked here, so that what the use case still
  // refuses is a fault of the system.
  app::SealRequest sealing;
  sealing.input = req.file != nullptr ? req.file->path() : std::string();
  sealing.name = req.name;
  sealing.keepModTime = false;
  // The use case's ceiling is the interface's upload limit, the same bound readRequest applied.
  sealing.ceiling = static_cast<int64_t>(kUploadLimit);
  sealing.noCompress = req.noCompress;
  if (!req.to.empty()) {
    auto recipient = crypt::ParsePublicIdentity(req.to);
    if (!recipient) return failWith(400, recipient.error());
    sealing.to = req.to;
  } else if (req.passphrase.empty()) {
    return failWith(400, Error::plain("supply a passphrase or a recipient"));
  } else if (req.passphrase.size() < kMinPassphrase) {
    return failWith(
        400, Error::plain(fmt::format("passphrase is {} bytes, the minimum for sealing is {}",
                                      req.passphrase.size(), kMinPassphrase)));
  } else {
    sealing.passphrase = fromForm(req.passphrase);
  }
  std::optional<plainIdentity> signer;
  if (!req.sign.empty()) {
    auto id = privateIdentity(req);
    if (!id) return failWith(400, id.error());
    signer.emplace(*id);
    sealing.sign = signer->copy;
  }
  // The output file is created before a slot is taken, so a failure here never holds a slot.
  auto out = TempFile::create("morvantile-", ".mrvt");
  if (!out) return failWith(500, out.error());
  workSlot slot;
  auto sealed = app::SealInto(sealing, out->fd(), out->path(), tempFolder());
  // The use case's sign text is wiped whether SealInto succeeded or not. The signer's own copy is
  // wiped when it goes out of scope.
  if (!sealing.sign.empty()) wipe(sealing.sign.data(), sealing.sign.size());
  if (!sealed) return failWith(500, sealed.error());
  // The size is the sealed length, so writeFile sends exactly the bytes SealInto produced from the
  // file's start.
  return replyFile{std::move(*out), static_cast<uint64_t>(sealed->sealedLength)};
}

// Up to kHybridHeaderSize bytes are read from offset 0. A shorter container yields fewer bytes,
// and head is cut to that count before parsing, so ParseHeader decides whether it is too short.
apiResult<openedFile> open(int containerFd, const std::string& name, const sealRequest& req) {
  // The header alone decides what the request must supply.
  std::vector<uint8_t> head(crypt::kHybridHeaderSize);
  auto got = ReadAt(containerFd, head, 0, name);
  if (!got) return failWith(500, got.error());
  head.resize(*got);
  auto parsed = crypt::ParseHeader(head);
  if (!parsed) return failWith(400, parsed.error());
  // The signer is checked here, with this interface's messages.
  app::OpenRequest opening;
  std::optional<plainIdentity> identity;
  // Any mode other than hybrid takes a passphrase. No minimum length applies when opening, only
  // when sealing.
  if (parsed->header.Mode == crypt::ModeHybrid) {
    if (req.sign.empty()) {
      return failWith(
          400,
          Error::plain("this container is sealed to an identity; supply the private identity"));
    }
    auto id = privateIdentity(req);
    if (!id) return failWith(400, id.error());
    identity.emplace(*id);
    opening.identity = identity->copy;
  } else {
    if (req.passphrase.empty())
      return failWith(400, Error::plain("this container needs a passphrase"));
    opening.passphrase = fromForm(req.passphrase);
  }
  auto out = TempFile::create("morvantile-", ".out");
  if (!out) return failWith(500, out.error());
  // The descriptor is set back to offset 0 so that OpenInto starts at the container's first byte.
  if (::lseek(containerFd, 0, SEEK_SET) != 0)
    return failWith(500, systemError("rewind " + name, errno));
  workSlot slot;
  auto unpacked = app::OpenInto(containerFd, name, opening, out->fd(), tempFolder());
  if (!opening.identity.empty()) wipe(opening.identity.data(), opening.identity.size());
  // Every OpenInto failure is answered with 400, unlike SealInto's failures, which get 500.
  if (!unpacked) return failWith(400, unpacked.error());
  // The signature is checked only after the payload is unpacked. A failed check drops the
  // temporary output with its contents.
  if (auto st = checkSignature(req, unpacked->Signer); !st) return std::unexpected(st.error());
  const uint64_t size = unpacked->Size;
  return openedFile{std::move(*unpacked), replyFile{std::move(*out), size}};
}

// A signature is needed when requireSignature is set or when "from" names a signer. If neither is
// set, any container passes. If one is set and there is no signer, the result is 400. With "from",
// an unparsable identity or a different fingerprint also gives 400.
apiResult<void> checkSignature(const sealRequest& req,
                               const std::optional<crypt::PublicIdentity>& signer) {
  if (req.from.empty() && !req.requireSignature) return {};
  if (!signer) {
    return failWith(400, Error::plain("a signature was required and this container carries none; "
                                      "nothing proves who produced it"));
  }
  if (!req.from.empty()) {
    auto expected = crypt::ParsePublicIdentity(req.from);
    if (!expected) return failWith(400, Error::wrap("expected signer", expected.error()));
    if (expected->Fingerprint() != signer->Fingerprint()) {
      return failWith(400, Error::plain(fmt::format("signed by {}, but {} was required",
                                                    signer->Short(), expected->Short())));
    }
  }
  return {};
}

// The signer header is always present; it is empty text for an unsigned payload. The headers are
// set before writeFile.
void writeOpened(http::ResponseWriter& w, openedFile opened) {
  w.setHeader("Content-Type", "application/octet-stream");
  w.setHeader("Content-Disposition", attachment(opened.payload.Name));
  w.setHeader("X-Morvantile-Signer",
              opened.payload.Signer ? opened.payload.Signer->Short() : std::string());
  w.writeFile(200, std::move(opened.data.file), opened.data.size);
}

// ---------------------------------------------------------------------------------------------
// Handlers.

void Server::handleProfiles(http::ResponseWriter& w, http::Request&) {
  // bytesPerSecond is the payload per frame times FPS: 1000 bytes per frame at 30 frames gives
  // 30000.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const profile::Profile& p : profile::All()) {
    nlohmann::ordered_json entry;
    entry["name"] = p.Name;
    entry["summary"] = p.Summary;
    entry["perFrame"] = p.PayloadBytesPerFrame();
    entry["overhead"] = p.Redundancy();
    entry["evidence"] = std::string(profile::String(p.Evidence));
    entry["evidenceNote"] = p.EvidenceNote;
    entry["bytesPerSecond"] = p.PayloadBytesPerFrame() * p.FPS;
    list.push_back(std::move(entry));
  }
  writeJSON(w, 200, list);
}

// The new identity is not stored; its private text goes only into the reply.
void Server::handleKeygen(http::ResponseWriter& w, http::Request&) {
  auto id = crypt::GenerateIdentity();
  if (!id) {
    fail(w, 500, id.error());
    return;
  }
  SecretBytes secret = id->String();
  nlohmann::ordered_json body;
  body["private"] = std::string(secret.view());
  body["public"] = id->Public().String();
  body["short"] = id->Public().Short();
  writeJSON(w, 200, body);
  // get_ref reaches the string held inside the json, so the wipe clears that copy in place. This
  // happens after writeJSON has already used it.
  auto& copy = body["private"].get_ref<std::string&>();
  wipe(copy.data(), copy.size());
}

// Form errors get 400. seal chooses its own status. A request that gave a url and no file has an
// empty name, so the download is called ".mrvt".
void Server::handleSeal(http::ResponseWriter& w, http::Request& r) {
  auto req = readSealRequest(r);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  auto sealed = seal(*req);
  if (!sealed) {
    fail(w, sealed.error().status, sealed.error().err);
    return;
  }
  w.setHeader("Content-Type", "application/octet-stream");
  w.setHeader("Content-Disposition", attachment(req->name + ".mrvt"));
  w.writeFile(200, std::move(sealed->file), sealed->size);
}

void Server::handleOpen(http::ResponseWriter& w, http::Request& r) {
  auto req = readSealRequest(r);
  if (!req) {
    fail(w, 400, req.error());
    return;
  }
  // The upload is opened from its file on disk, chunk by chunk.
  UniqueFd container(::open(req->file->path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!container) {
    fail(w, 500, pathError("open", req->file->path(), errno));
    return;
  }
  // The name is only used in messages, so errors never show the temporary file's path.
  auto opened = open(container.get(), "the uploaded container", *req);
  if (!opened) {
    fail(w, opened.error().status, opened.error().err);
    return;
  }
  writeOpened(w, std::move(*opened));
}

}  // namespace morvantile::webui
