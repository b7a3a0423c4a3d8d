// The command line's side of sealing and opening: the flags that choose recipients, signers and
// identities, the passphrases asked for through the command's sources, and the signer report.
// The work itself is the use-case layer's.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/passphrases.h"
#include "app/sealing.h"
#include "cli/env.h"
#include "cli/flags.h"
#include "cli/passphrase.h"
#include "common/error.h"
#include "container/payload.h"
#include "crypt/header.h"

namespace morvantile::cli {

struct SealChoices {
  std::string to;    // recipient text; empty for a passphrase
  std::string sign;  // signer text; empty for none
  bool noCompress = false;
  crypt::KDFParams kdf;
  uint32_t chunkSize = 0;  // 0 for the default
  bool toSelf = false;
  const passphraseSource* identitySource = nullptr;
};

struct OpenChoices {
  std::string identity;  // empty for the stored default
  const passphraseSource* identitySource = nullptr;
  std::string from;  // expected signer; empty for any
  bool requireSignature = false;
};

// Registers -to, -no-compress and -sign into `choices`.
void registerSealChoices(FlagSet& fs, SealChoices& choices);
// Registers -identity, -from and -require-signature into `choices`.
void registerOpenChoices(FlagSet& fs, OpenChoices& choices);

// The passphrases of one command: the container's from `source` ("Passphrase: ", asked again
// for an empty or short typed one in an interactive window), a locked identity file's from
// `identitySource` ("Passphrase for PATH: "; may be null).
app::PassphraseProvider passphrasesFrom(const Env& env, const passphraseSource& source,
                                        const passphraseSource* identitySource);

// The use case's request for sealing `inPath` as `choices` say. With -to-self and no identity
// on this machine, says so and falls back to a passphrase; sealing for this machine's identity
// is announced.
app::SealRequest sealRequestFrom(const Env& env, const std::string& inPath,
                                 const passphraseSource& source, const SealChoices& choices);
// The use case's request for opening as `choices` say.
app::OpenRequest openRequestFrom(const Env& env, const passphraseSource& source,
                                 const OpenChoices& choices);

// The environment variables the command's passphrase sources name: outside programs start
// without them.
std::vector<std::string> secretVariables(std::initializer_list<const passphraseSource*> sources);

// One line about who signed the payload.
void reportSigner(const Env& env, const std::optional<crypt::PublicIdentity>& signer);

}  // namespace morvantile::cli
