// Passphrase sources: the flags that name a file or an environment variable holding a
// passphrase, the terminal prompt when neither is given, and the rules every command shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/env.h"
#include "cli/flags.h"
#include "common/error.h"
#include "common/secret.h"

namespace morvantile::cli {

inline constexpr ErrorKind ErrNoPassphrase{"no passphrase supplied"};
inline constexpr ErrorKind ErrPassphraseTooShort{"passphrase too short"};

// The shortest passphrase accepted where a passphrase creates protection.
inline constexpr size_t kMinPassphraseBytes = 8;
// The most bytes read from a passphrase file or standard input.
inline constexpr size_t kMaxPassphraseInput = 1 << 20;

// One passphrase requirement of a command.
struct passphraseSource {
  std::string file;      // "-" for standard input; empty when not given
  std::string env;       // the name of an environment variable; empty when not given
  bool confirm = false;  // a typed passphrase is asked twice, and 8 bytes are the minimum
};

// Registers PREFIX-file and PREFIX-env on `fs`, bound to the source's fields.
void registerAs(passphraseSource& source, FlagSet& fs, std::string_view prefix,
                std::string_view what);

// The passphrase from the source's file, variable or, failing both, the terminal.
Result<SecretBytes> resolve(const passphraseSource& source, const Env& env,
                            std::string_view prompt);
// Refuses an empty passphrase, and a short one where it creates protection.
Result<SecretBytes> accept(const passphraseSource& source, SecretBytes p);
// Like `resolve`, but asks again for an empty or short typed passphrase in an interactive window.
Result<SecretBytes> resolveInteractif(const passphraseSource& source, const Env& env,
                                      std::string_view prompt);
// The passphrase that protects a new identity; none when the user agrees to store it
// unprotected.
Result<std::optional<SecretBytes>> demanderPhrase(const Env& env, const passphraseSource& source);

struct Answer {
  bool yes = false;
  bool answered = false;
};
// Asks a yes/no question on env.Stdout and reads one line of env.Stdin.
Answer oui(const Env& env, std::string_view question);

// Everything `reader` yields, up to 1 MiB.
Result<SecretBytes> readAll(Reader* reader);
// `p` without its trailing carriage returns and line feeds.
SecretBytes trimNewline(const SecretBytes& p);

}  // namespace morvantile::cli
