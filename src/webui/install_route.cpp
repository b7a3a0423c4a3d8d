// "POST /api/identity/install": makes this machine's identity and stores both halves.
#include <fmt/format.h>
#include <sys/stat.h>

#include "crypt/identity.h"
#include "crypt/keyfile.h"
#include "keystore/keystore.h"
#include "webui/api.h"
#include "webui/limits.h"
#include "webui/server.h"

namespace morvantile::webui {

// Checks run from cheapest to dearest: form errors and passphrase rules first, then an existing
// file, and only then key generation. A refused request therefore generates no key and writes
// nothing.
void Server::handleInstallIdentity(http::ResponseWriter& w, http::Request& r) {
  const http::Form& form = r.form();
  if (form.error()) {
    fail(w, 400, *form.error());
    return;
  }
  std::string_view passphrase = form.value("passphrase");
  // Only the exact text "1" counts as ticked. A missing field or any other value leaves the
  // identity protected and keeps an existing file.
  const bool noPassphrase = form.value("noPassphrase") == "1";
  const bool force = form.value("force") == "1";
  if (!noPassphrase) {
    if (passphrase.empty()) {
      fail(w, 400,
           Error::plain(
               "a passphrase is required, or tick the box to store the identity unprotected"));
      return;
    }
    // The length is counted in bytes of the submitted text, so with kMinPassphrase at 8 a
    // seven-byte passphrase gets 400.
    if (passphrase.size() < kMinPassphrase) {
      fail(w, 400,
           Error::plain(fmt::format("passphrase is {} bytes, the minimum is {}", passphrase.size(),
                                    kMinPassphrase)));
      return;
    }
  }
  auto path = keystore::DefaultIdentityPath();
  if (!path) {
    fail(w, 500, path.error());
    return;
  }
  struct stat st {};
  // Any successful stat counts as an existing identity, whatever kind of entry sits at the path. A
  // stat that fails for any reason lets the install go ahead.
  if (::stat(path->c_str(), &st) == 0 && !force) {
    fail(w, 409,
         Error::plain(fmt::format("an identity already exists at {}. Replacing it destroys access "
                                  "to everything encrypted to it",
                                  path->string())));
    return;
  }
  auto id = crypt::GenerateIdentity();
  if (!id) {
    fail(w, 500, id.error());
    return;
  }
  SecretBytes text;
  if (noPassphrase) {
    text = id->String();
  } else {
    // The slot is held for the whole key derivation. This limits how many derivations run at once,
    // shared with sealing and opening.
    workSlot slot;
    auto locked = crypt::LockIdentity(
        &*id, {reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()},
        crypt::KDFParams{3, 131072, 4});
    if (!locked) {
      fail(w, 500, locked.error());
      return;
    }
    text = SecretBytes(*locked);
  }
  // The private half is written first, and force is passed through so an existing file is replaced
  // only when asked.
  if (auto written = keystore::WriteIdentityFile(*path, text.view(), force); !written) {
    fail(w, 500, written.error());
    return;
  }
  const auto publicPath = keystore::PublicPathFor(*path);
  // The public half is always overwritten. If this write fails, the private file already on disk
  // stays, and the error names its path.
  if (auto written = keystore::WriteIdentityFile(publicPath, id->Public().String(), true);
      !written) {
    fail(w, 500,
         Error::wrapping(
             fmt::format(
                 "the private identity was written to {} but its public half could not be: {}",
                 path->string(), written.error().text()),
             written.error()));
    return;
  }
  nlohmann::ordered_json body;
  body["fingerprint"] = id->Public().Short();
  body["path"] = path->string();
  body["protected"] = !noPassphrase;
  body["publicPath"] = publicPath.string();
  writeJSON(w, 200, body);
}

}  // namespace morvantile::webui
