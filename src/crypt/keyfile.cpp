#include "crypt/keyfile.h"

#include "common/text.h"
#include "crypt/stream.h"

namespace morvantile::crypt {

Result<std::string> LockIdentity(const PrivateIdentity* identity,
                                 std::span<const uint8_t> passphrase, KDFParams settings) {
  if (identity == nullptr) return fail(Error::plain("crypt: no identity to lock"));
  if (passphrase.empty())
    return fail(Error::plain("crypt: locking an identity needs a passphrase"));
  const SecretBytes text = identity->String();
  SealOptions options;
  options.Passphrase = passphrase;
  options.KDF = settings;
  auto sealed = Seal(text.span(), options);
  if (!sealed) return fail(Error::wrap("crypt: locking the identity", sealed.error()));
  return std::string(kLockedPrefix) + base64Encode(*sealed);
}

bool IsLockedIdentity(std::string_view text) {
  return trimSpace(text).starts_with(kLockedPrefix);
}

Result<PrivateIdentity> UnlockIdentity(std::string_view text, std::span<const uint8_t> passphrase) {
  text = trimSpace(text);
  if (!text.starts_with(kLockedPrefix)) return ParsePrivateIdentity(text);
  if (passphrase.empty()) return fail(ErrIdentityLocked);
  auto sealed = decodeToken(text, kLockedPrefix);
  if (!sealed) return fail(sealed.error());
  auto opened = Open(sealed->span(), passphrase, nullptr);
  if (!opened) return fail(opened.error());
  // The decrypted text is a secret: hold it where it is wiped on every path.
  const SecretBytes plain(*opened);
  wipe(opened->data(), opened->size());
  auto identity = ParsePrivateIdentity(trimSpace(plain.view()));
  if (!identity) {
    return fail(
        Error::wrap("crypt: the passphrase was accepted but the contents are not an identity",
                    identity.error()));
  }
  return identity;
}

}  // namespace morvantile::crypt
