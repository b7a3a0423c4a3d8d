// "GET /api/identity": what the identity store holds on this machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/secret.h"
#include "common/text.h"
#include "crypt/identity.h"
#include "crypt/keyfile.h"
#include "keystore/keystore.h"
#include "webui/server.h"

namespace morvantile::webui {
namespace {

// Identity texts are a few kilobytes; a longer file is read only this far.
constexpr size_t kIdentityReadLimit = size_t{1} << 20;

// The first `kIdentityReadLimit` bytes of a file, held as a secret; nothing when it cannot be
// opened or read.
std::optional<SecretBytes> readPrefix(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  SecretBytes buffer(kIdentityReadLimit);
  size_t done = 0;
  bool ok = true;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return SecretBytes(buffer.span().first(done));
}

}  // namespace

// The reply of "GET /api/identity".
struct etatIdentite {
  bool Existe = false;
  bool Protegee = false;
  std::string Chemin;
  std::string Empreinte;
  std::string CheminPublic;
  bool PubliqueAbsente = false;

  nlohmann::ordered_json json() const {
    nlohmann::ordered_json out;
    out["exists"] = Existe;
    out["locked"] = Protegee;
    out["path"] = Chemin;
    out["fingerprint"] = Empreinte;
    out["publicPath"] = CheminPublic;
    out["publicMissing"] = PubliqueAbsente;
    return out;
  }
};

void Server::handleIdentity(http::ResponseWriter& w, http::Request&) {
  etatIdentite state;
  auto path = keystore::DefaultIdentityPath();
  if (!path) {
    writeJSON(w, 200, state.json());
    return;
  }
  state.Chemin = path->string();
  auto contents = readPrefix(state.Chemin);
  if (!contents) {
    writeJSON(w, 200, state.json());
    return;
  }
  state.Existe = true;
  state.Protegee = crypt::IsLockedIdentity(trimSpace(contents->view()));
  contents->clear();
  state.CheminPublic = keystore::PublicPathFor(*path).string();
  auto publicText = readPrefix(state.CheminPublic);
  std::optional<crypt::PublicIdentity> pub;
  if (publicText) {
    if (auto parsed = crypt::ParsePublicIdentity(publicText->view())) pub = std::move(*parsed);
  }
  if (pub) {
    state.Empreinte = pub->Short();
  } else {
    state.PubliqueAbsente = true;
  }
  writeJSON(w, 200, state.json());
}

}  // namespace morvantile::webui
