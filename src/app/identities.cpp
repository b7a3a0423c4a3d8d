#include "app/identities.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app/files.h"
#include "common/oserror.h"
#include "common/text.h"
#include "crypt/errors.h"
#include "crypt/keyfile.h"
#include "keystore/keystore.h"

namespace morvantile::app {

std::string abrege(std::string_view text) {
  if (text.size() <= kEchoLimit) return std::string(text);
  return std::string(text.substr(0, kEchoLimit)) + "...";
}

std::string echoable(std::string_view text) {
  if (trimSpace(text).starts_with(crypt::kSecretPrefix)) return abrege(text);
  return std::string(text);
}

Result<std::string> cheminPublicDeLaMachine() {
  auto identityPath = keystore::DefaultIdentityPath();
  if (!identityPath) return fail(identityPath.error());
  std::string pub = keystore::PublicPathFor(*identityPath).string();
  struct stat st {};
  if (::stat(pub.c_str(), &st) == 0) return pub;
  if (errno == ENOENT) return fail(Error::plain("no public identity file beside the stored one"));
  return fail(pathError("stat", pub, errno));
}

Result<crypt::PublicIdentity> ResolveRecipient(std::string_view text) {
  if (auto parsed = crypt::ParsePublicIdentity(text)) return parsed;
  auto content = ReadWholeFile(std::string(text), kIdentityFileLimit);
  if (!content && Is(content.error(), ErrFileTooLarge)) {
    return fail(
        Error::plain(fmt::format("{} is larger than any public identity", quote(echoable(text)))));
  }
  if (!content) {
    return fail(Error::plain(
        fmt::format("{} is neither a public identity nor a readable file", quote(echoable(text)))));
  }
  std::string_view body(reinterpret_cast<const char*>(content->data()), content->size());
  return crypt::ParsePublicIdentity(trimSpace(body));
}

Result<crypt::PrivateIdentity> ResolveIdentity(std::string_view text,
                                               const PassphraseProvider& passphrase) {
  if (!text.empty()) {
    if (auto parsed = crypt::ParsePrivateIdentity(text)) return parsed;
  }
  std::string path(text);
  if (text.empty()) {
    auto def = keystore::DefaultIdentityPath();
    if (!def) return fail(def.error());
    path = def->string();
  }
  auto content = ReadSecretFile(path, kIdentityFileLimit);
  if (!content && Is(content.error(), ErrFileTooLarge)) {
    return fail(
        Error::plain(fmt::format("{} is larger than any private identity", quote(abrege(path)))));
  }
  if (!content) {
    if (!text.empty()) {
      return fail(Error::plain(fmt::format("{} is neither a private identity nor a readable file",
                                           quote(abrege(text)))));
    }
    return fail(Error::plain(fmt::format("no identity given and none stored at {}", path)));
  }
  std::string_view body = trimSpace(content->view());
  if (!crypt::IsLockedIdentity(body)) return crypt::UnlockIdentity(body, {});
  if (!passphrase)
    return fail(Error::plain(fmt::format("{} is locked and no passphrase was given", path)));
  auto p = passphrase(PassphraseRequest{PassphraseRequest::For::IdentityFile, path});
  if (!p) return fail(p.error());
  // The passphrase is wiped when it goes out of scope, whatever the outcome.
  return crypt::UnlockIdentity(body, p->span());
}

Status CheckSigner(std::string_view expected, bool require,
                   const std::optional<crypt::PublicIdentity>& signer) {
  if (!expected.empty()) {
    auto want = ResolveRecipient(expected);
    if (!want) return fail(Error::wrap("-from", want.error()));
    if (!signer)
      return fail(
          Error::detail(crypt::ErrWrongSigner, "-from was given but this container is not signed"));
    auto a = signer->Bytes();
    auto b = want->Bytes();
    if (!std::equal(a.begin(), a.end(), b.begin())) return fail(crypt::ErrWrongSigner);
    return {};
  }
  if (require && !signer)
    return fail(Error::plain("this container is not signed, and -require-signature was given"));
  return {};
}

}  // namespace morvantile::app
