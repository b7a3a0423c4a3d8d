#include "cli/sealing.h"

#include <fmt/format.h>

#include "app/identities.h"

namespace morvantile::cli {

void registerSealChoices(FlagSet& fs, SealChoices& choices) {
  fs.stringVar(
      choices.to, "to", "",
      "recipient public identity, or a file containing one; omit to seal with a passphrase");
  fs.boolVar(choices.noCompress, "no-compress", false,
             "skip compression (use for already-compressed input)");
  fs.stringVar(choices.sign, "sign", "",
               "sign the container with this private identity, or a file containing one");
}

void registerOpenChoices(FlagSet& fs, OpenChoices& choices) {
  fs.stringVar(choices.identity, "identity", "", "private identity, or a file containing one");
  fs.stringVar(choices.from, "from", "",
               "require that the container be signed by this public identity");
  fs.boolVar(choices.requireSignature, "require-signature", false,
             "refuse a container that carries no signature");
}

app::PassphraseProvider passphrasesFrom(const Env& env, const passphraseSource& source,
                                        const passphraseSource* identitySource) {
  // The provider lives no longer than the command that made it, and so do these.
  return [&env, &source, identitySource](const app::PassphraseRequest& request) {
    if (request.purpose == app::PassphraseRequest::For::IdentityFile) {
      passphraseSource none;
      return resolve(identitySource != nullptr ? *identitySource : none, env,
                     fmt::format("Passphrase for {}: ", request.path));
    }
    return resolveInteractif(source, env, "Passphrase: ");
  };
}

app::SealRequest sealRequestFrom(const Env& env, const std::string& inPath,
                                 const passphraseSource& source, const SealChoices& choices) {
  app::SealRequest request;
  request.input = inPath;
  request.to = choices.to;
  request.sign = choices.sign;
  request.noCompress = choices.noCompress;
  request.kdf = choices.kdf;
  request.chunkSize = choices.chunkSize;
  request.passphrase = passphrasesFrom(env, source, choices.identitySource);
  if (request.to.empty() && choices.toSelf) {
    auto own = app::cheminPublicDeLaMachine();
    if (!own) {
      print(
          *env.Stderr,
          "No identity on this machine, so this will be sealed under a passphrase instead ({}).\n",
          own.error().text());
    } else {
      request.to = *own;
      request.onRecipient = [&env](const crypt::PublicIdentity& recipient) {
        print(*env.Stdout,
              "Sealed for this machine's identity ({}). Only somebody holding it can open this, "
              "and that includes you: keep it.\n",
              recipient.Short());
      };
    }
  }
  return request;
}

app::OpenRequest openRequestFrom(const Env& env, const passphraseSource& source,
                                 const OpenChoices& choices) {
  app::OpenRequest request;
  request.identity = choices.identity;
  request.from = choices.from;
  request.requireSignature = choices.requireSignature;
  request.passphrase = passphrasesFrom(env, source, choices.identitySource);
  return request;
}

std::vector<std::string> secretVariables(std::initializer_list<const passphraseSource*> sources) {
  std::vector<std::string> names;
  for (const passphraseSource* source : sources) {
    if (source != nullptr && !source->env.empty()) names.push_back(source->env);
  }
  return names;
}

void reportSigner(const Env& env, const std::optional<crypt::PublicIdentity>& signer) {
  if (signer) {
    print(*env.Stdout, "  Signature verified, signed by {}\n", signer->Short());
  } else {
    env.Stdout->write("  Not signed: nothing here proves who produced this container.\n");
  }
}

}  // namespace morvantile::cli
