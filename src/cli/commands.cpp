// The seal, open, keygen and identity commands.
#include "cli/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>

#include "app/files.h"
#include "app/identities.h"
#include "cli/kdf_flags.h"
#include "cli/passphrase.h"
#include "cli/profiles.h"
#include "cli/sealing.h"
#include "common/text.h"
#include "common/units.h"
#include "crypt/keyfile.h"
#include "keystore/keystore.h"

namespace morvantile::cli {
namespace {

constexpr std::string_view kPassphraseWording = "the passphrase";
constexpr std::string_view kIdentityPassphraseWording =
    "the passphrase protecting the identity file";

}  // namespace

Status runSeal(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "seal", kSynopsisSeal);
  std::string in, out;
  SealChoices choices;
  uint64_t chunkSize = 0, kdfTime = 0, kdfMemory = 0, kdfLanes = 0;
  bool force = false;
  passphraseSource passphrase;
  passphrase.confirm = true;
  passphraseSource identityPassphrase;
  fs.stringVar(in, "in", "", "file to encrypt (required)");
  fs.stringVar(out, "out", "", "container to write (default: the input name with .mrvt appended)");
  registerSealChoices(fs, choices);
  fs.boolVar(choices.toSelf, "to-self", false,
             "seal for this machine's own identity, falling back to a passphrase if there is none");
  fs.uintVar(chunkSize, "chunk-size", 65536, "plaintext bytes per encrypted chunk");
  registerKdfFlags(fs, kdfTime, kdfMemory, kdfLanes, " (passphrase mode)");
  fs.boolVar(force, "force", false, "overwrite the output file if it already exists");
  registerAs(passphrase, fs, "passphrase", kPassphraseWording);
  registerAs(identityPassphrase, fs, "identity-passphrase", kIdentityPassphraseWording);
  if (auto st = fs.parse(args); !st) return st;

  if (auto st = fs.require("in", in); !st) return st;
  auto chunk = narrow("chunk-size", chunkSize, std::numeric_limits<uint32_t>::max());
  if (!chunk) return fail(chunk.error());
  auto kdf = kdfFromFlags(kdfTime, kdfMemory, kdfLanes);
  if (!kdf) return fail(kdf.error());
  choices.kdf = *kdf;
  choices.chunkSize = static_cast<uint32_t>(*chunk);
  choices.identitySource = &identityPassphrase;

  if (out.empty()) out = in + ".mrvt";
  auto file = app::OutputFile::Create(out, force, app::kOwnerOnly);
  if (!file) return fail(file.error());
  auto sealed = app::SealFileTo(sealRequestFrom(env, in, passphrase, choices), *file);
  if (!sealed) return fail(sealed.error());
  if (auto st = file->Commit(); !st) return st;
  const int64_t containerLength = sealed->sealedLength;
  print(*env.Stdout, "Sealed {} ({}) into {} ({}).\n", in, humanBytes(sealed->inputLength), out,
        humanBytes(containerLength));
  reportVideoCost(env, sealed->inputLength, containerLength);
  return {};
}

Status runOpen(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "open", kSynopsisOpen);
  std::string in, out;
  OpenChoices choices;
  bool force = false;
  passphraseSource passphrase;
  passphraseSource identityPassphrase;
  fs.stringVar(in, "in", "", "container to decrypt (required)");
  fs.stringVar(out, "out", "", "file to write (default: the name stored inside the container)");
  registerOpenChoices(fs, choices);
  fs.boolVar(force, "force", false, "overwrite the output file if it already exists");
  registerAs(passphrase, fs, "passphrase", kPassphraseWording);
  registerAs(identityPassphrase, fs, "identity-passphrase", kIdentityPassphraseWording);
  if (auto st = fs.parse(args); !st) return st;

  if (auto st = fs.require("in", in); !st) return st;
  choices.identitySource = &identityPassphrase;
  auto opened = app::OpenFileTo(in, openRequestFrom(env, passphrase, choices), out, force);
  if (!opened) return fail(opened.error());
  print(*env.Stdout, "Recovered {} ({}) from {}.\n", escapeControls(opened->path),
        humanBytes(static_cast<int64_t>(opened->size)), in);
  reportSigner(env, opened->signer);
  return {};
}

Status runKeygen(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "keygen", kSynopsisKeygen);
  std::string out;
  bool toStdout = false, noPassphrase = false, force = false;
  uint64_t kdfTime = 0, kdfMemory = 0, kdfLanes = 0;
  passphraseSource passphrase;
  passphrase.confirm = true;
  fs.stringVar(out, "out", "", "write the identity here instead of the default location");
  fs.boolVar(toStdout, "stdout", false, "print the identity instead of storing it");
  fs.boolVar(noPassphrase, "no-passphrase", false,
             "store the identity unprotected (not recommended)");
  fs.boolVar(force, "force", false, "overwrite the output file if it already exists");
  registerKdfFlags(fs, kdfTime, kdfMemory, kdfLanes, "");
  registerAs(passphrase, fs, "passphrase", kPassphraseWording);
  if (auto st = fs.parse(args); !st) return st;

  auto kdf = kdfFromFlags(kdfTime, kdfMemory, kdfLanes);
  if (!kdf) return fail(kdf.error());
  auto identity = crypt::GenerateIdentity();
  if (!identity) return fail(identity.error());
  const crypt::PublicIdentity& pub = identity->Public();

  if (toStdout) {
    env.Stderr->write(
        "Private identity follows on standard output. Store it somewhere only you can read.\n");
    SecretBytes secret = identity->String();
    env.Stdout->write(secret.view());
    env.Stdout->write("\n");
    print(*env.Stderr, "\nPublic identity (share this):\n{}\n", pub.String());
    return {};
  }

  std::string path = out;
  if (path.empty()) {
    auto def = keystore::DefaultIdentityPath();
    if (!def) return fail(def.error());
    path = def->string();
  }

  // The text to store: the private form, or its locked form. Both are wiped when done.
  SecretBytes stored;
  bool protectedByPassphrase = false;
  if (!noPassphrase) {
    auto chosen = demanderPhrase(env, passphrase);
    if (!chosen) return fail(chosen.error());
    if (chosen->has_value()) {
      SecretBytes p = std::move(**chosen);
      auto locked = crypt::LockIdentity(&*identity, p.span(), *kdf);
      if (!locked) return fail(locked.error());
      stored = SecretBytes(std::string_view(*locked));
      wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(locked->data()), locked->size()));
      protectedByPassphrase = true;
    }
  }
  if (!protectedByPassphrase) stored = identity->String();

  if (auto st = keystore::WriteIdentityFile(path, stored.view(), force); !st) return st;
  std::string pubPath = keystore::PublicPathFor(path).string();
  if (auto st = keystore::WriteIdentityFile(pubPath, pub.String(), force); !st) {
    return fail(Error::wrapping(
        fmt::format("the private identity was written to {} but its public half could not be: {}",
                    path, st.error().text()),
        st.error()));
  }

  Writer& w = *env.Stdout;
  if (protectedByPassphrase) {
    print(w, "Private identity stored at {}, protected by your passphrase.\n", path);
  } else {
    print(w, "Private identity stored at {}, UNPROTECTED: anyone who reads that file has it.\n",
          path);
  }
  w.write("Back that file up. Lose it and everything encrypted to it is gone.\n");
  if (auto def = keystore::DefaultIdentityPath(); def && def->string() != path) {
    w.write("\nThis is NOT the identity this machine uses by default.\n");
    print(w, "That one lives at {}.\n", def->string());
    print(w, "To use this one, pass -identity \"{}\", or move it there.\n", path);
  }
  print(w, "\nPublic identity written to {}. This is the half you hand out.\n", pubPath);
  print(w, "{}\n", pub.String());
  print(w, "\nFingerprint: {}\n", pub.Short());
  w.write("Read that out to whoever sent you their own, over some other channel\n");
  w.write("than the one the identity travelled on. That is the whole point of it.\n");
  w.write("\nRun 'morvantile identity' at any time to see all of this again.\n");
  return {};
}

Status runIdentity(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "identity", kSynopsisIdentity);
  std::string identityFlag;
  passphraseSource identityPassphrase;
  fs.stringVar(identityFlag, "identity", "", "read this identity instead of the default one");
  registerAs(identityPassphrase, fs, "identity-passphrase", kIdentityPassphraseWording);
  if (auto st = fs.parse(args); !st) return st;

  std::string path = identityFlag;
  if (path.empty()) {
    auto def = keystore::DefaultIdentityPath();
    if (!def) return fail(def.error());
    path = def->string();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(Error::plain(fmt::format("no identity at {}. Run 'morvantile keygen' to create one",
                                         app::echoable(path))));
  }
  bool locked = false;
  {
    auto content = app::ReadSecretFile(path, app::kIdentityFileLimit);
    if (!content) return fail(content.error());
    locked = crypt::IsLockedIdentity(content->view());
  }
  const passphraseSource noContainerPassphrase;
  auto identity =
      app::ResolveIdentity(path, passphrasesFrom(env, noContainerPassphrase, &identityPassphrase));
  if (!identity) return fail(identity.error());
  const crypt::PublicIdentity& pub = identity->Public();

  Writer& w = *env.Stdout;
  print(w, "Private identity: {}\n", path);
  w.write(locked ? "  protected by a passphrase.\n"
                 : "  UNPROTECTED: anyone who reads that file has it.\n");
  std::string pubPath = keystore::PublicPathFor(path).string();
  struct stat pubStat {};
  if (::stat(pubPath.c_str(), &pubStat) != 0) {
    if (auto written = keystore::WriteIdentityFile(pubPath, pub.String(), false); written) {
      print(w, "\nPublic identity was missing; written to {}.\n", pubPath);
    } else {
      print(*env.Stderr, "  (could not write {}: {})\n", pubPath, written.error().text());
    }
  } else {
    print(w, "\nPublic identity: {}\n", pubPath);
  }
  print(w, "{}\n", pub.String());
  print(w, "\nFingerprint: {}\n", pub.Short());
  w.write("Compare that over a channel the identity did not travel on.\n");
  return {};
}

}  // namespace morvantile::cli
