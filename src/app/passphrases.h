// How the use cases ask their front end for a passphrase. The front end decides where it comes
// from (a flag, a terminal prompt, a form field) and which rules it enforces; the use case only
// says what the passphrase is for.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/secret.h"

namespace morvantile::app {

struct PassphraseRequest {
  enum class For {
    Sealing,       // a new container in passphrase mode
    Opening,       // a container in passphrase mode
    IdentityFile,  // a locked identity file, named by `path`
  };
  For purpose = For::Sealing;
  std::string path;  // the identity file, for IdentityFile
};

// Returns the passphrase, which the caller wipes when done, or the reason there is none.
using PassphraseProvider = std::function<Result<SecretBytes>(const PassphraseRequest&)>;

}  // namespace morvantile::app
