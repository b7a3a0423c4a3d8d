// Recipients, identities and signers as the use cases resolve them: from their text forms, from
// files holding them, or from this machine's store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/passphrases.h"
#include "common/error.h"
#include "crypt/identity.h"

namespace morvantile::app {

// The longest part of a rejected identity argument echoed in a message.
inline constexpr size_t kEchoLimit = 40;

// The most bytes read from a file said to hold an identity: every text form is a few KiB.
inline constexpr size_t kIdentityFileLimit = size_t{1} << 20;

// `text`, cut to its first 40 bytes and "..." when longer.
std::string abrege(std::string_view text);
// An argument as messages echo it: whole, except a private identity text given where a
// public identity or a path belongs, which is cut by `abrege` so no secret is echoed whole.
std::string echoable(std::string_view text);

// The public identity file beside this machine's stored identity, when it exists.
Result<std::string> cheminPublicDeLaMachine();

// A public identity from its text form or from a file holding it.
Result<crypt::PublicIdentity> ResolveRecipient(std::string_view text);

// A private identity from its text form, a file, or the stored default (empty text). A locked
// file is unlocked with the passphrase `passphrase` gives (which may be empty: then a locked
// file fails with the provider's absence).
Result<crypt::PrivateIdentity> ResolveIdentity(std::string_view text,
                                               const PassphraseProvider& passphrase);

// Compares the payload's signer with what is demanded: `expected` (a public identity or a file
// holding one; empty for anyone) and `require` (a signature at all).
Status CheckSigner(std::string_view expected, bool require,
                   const std::optional<crypt::PublicIdentity>& signer);

}  // namespace morvantile::app
