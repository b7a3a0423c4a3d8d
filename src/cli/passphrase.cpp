#include "cli/passphrase.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "app/files.h"
#include "cli/tty.h"
#include "common/oserror.h"
#include "common/secret.h"

namespace morvantile::cli {

void registerAs(passphraseSource& source, FlagSet& fs, std::string_view prefix,
                std::string_view what) {
  fs.stringVar(source.file, std::string(prefix) + "-file", "",
               "read " + std::string(what) +
                   " from this file (recommended for scripts; '-' reads standard input)");
  fs.stringVar(source.env, std::string(prefix) + "-env", "",
               "read " + std::string(what) + " from this environment variable");
}

SecretBytes trimNewline(const SecretBytes& p) {
  size_t n = p.size();
  while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
  return SecretBytes(p.span().first(n));
}

Result<SecretBytes> readAll(Reader* reader) {
  if (reader == nullptr) return fail(Error::plain("no readable standard input"));
  // One buffer sized for the whole limit, so no copy of the secret is left behind by growth.
  SecretBytes buffer(kMaxPassphraseInput + 4096);
  size_t have = 0;
  for (;;) {
    auto n = reader->read(buffer.span().subspan(have, 4096));
    if (!n) {
      if (Is(n.error(), ErrEndOfInput)) break;
      return fail(n.error());
    }
    if (*n == 0) break;
    have += *n;
    if (have > kMaxPassphraseInput) return fail(Error::plain("passphrase input exceeds 1 MiB"));
  }
  return SecretBytes(buffer.span().first(have));
}

Result<SecretBytes> accept(const passphraseSource& source, SecretBytes p) {
  if (p.empty()) return fail(ErrNoPassphrase);
  if (source.confirm && p.size() < kMinPassphraseBytes) {
    return fail(Error::detail(ErrPassphraseTooShort,
                              fmt::format("it is {} bytes, the minimum for sealing is {}; the "
                                          "Argon2id cost multiplies the price of "
                                          "searching a keyspace, it does not create one",
                                          p.size(), kMinPassphraseBytes)));
  }
  return p;
}

Result<SecretBytes> resolve(const passphraseSource& source, const Env& env,
                            std::string_view prompt) {
  if (!source.file.empty() && !source.env.empty()) {
    return fail(Error::plain("use either -passphrase-file or -passphrase-env, not both"));
  }
  if (source.file == "-") {
    auto raw = readAll(env.Stdin.get());
    if (!raw) return fail(Error::wrap("reading the passphrase from standard input", raw.error()));
    return accept(source, trimNewline(*raw));
  }
  if (!source.file.empty()) {
    auto raw = app::ReadSecretFile(source.file, kMaxPassphraseInput);
    if (!raw && Is(raw.error(), app::ErrFileTooLarge))
      return fail(Error::plain("passphrase input exceeds 1 MiB"));
    if (!raw) return fail(Error::wrap("reading the passphrase file", raw.error()));
    return accept(source, trimNewline(*raw));
  }
  if (!source.env.empty()) {
    const char* value = std::getenv(source.env.c_str());
    if (value == nullptr)
      return fail(Error::plain(fmt::format("environment variable {} is not set", source.env)));
    return accept(source, SecretBytes(std::string_view(value)));
  }
  if (!env.ReadPassphrase) return fail(ErrNoPassphrase);
  auto first = env.ReadPassphrase(prompt);
  if (!first) return first;
  auto p = accept(source, std::move(*first));
  if (!p || !source.confirm) return p;
  auto second = env.ReadPassphrase("Confirm passphrase: ");
  if (!second) return fail(second.error());
  // Equal lengths are public once either is refused; the bytes are compared in full.
  if (!constantTimeEqual(p->span(), second->span()))
    return fail(Error::plain("the two passphrases do not match"));
  return p;
}

namespace {

bool typedInteractively(const passphraseSource& source, const Env& env) {
  return env.Interactive && source.file.empty() && source.env.empty() && env.ReadPassphrase &&
         stdinIsTerminal && stdinIsTerminal();
}

}  // namespace

Result<SecretBytes> resolveInteractif(const passphraseSource& source, const Env& env,
                                      std::string_view prompt) {
  for (;;) {
    auto p = resolve(source, env, prompt);
    if (p) return p;
    const Error& err = p.error();
    bool retry = (Is(err, ErrNoPassphrase) || Is(err, ErrPassphraseTooShort)) &&
                 typedInteractively(source, env);
    if (!retry) return p;
    print(*env.Stderr, "\n{}\n\n", err.text());
  }
}

Result<std::optional<SecretBytes>> demanderPhrase(const Env& env, const passphraseSource& source) {
  for (;;) {
    auto p = resolve(source, env, "Passphrase to protect this identity: ");
    if (p) return std::optional<SecretBytes>(std::move(*p));
    const Error& err = p.error();
    if (!typedInteractively(source, env)) {
      if (Is(err, ErrNoPassphrase)) {
        return fail(Error::plain(
            "no passphrase supplied; pass -no-passphrase to store the identity unprotected"));
      }
      return fail(err);
    }
    print(*env.Stderr, "\n{}\n", err.text());
    Answer a = oui(env,
                   "Create the identity WITHOUT any protection? Anyone who reads the file then has "
                   "it. [y/N] ");
    if (!a.answered) return fail(Error::plain("no identity created"));
    if (a.yes) return std::optional<SecretBytes>();
    env.Stdout->write("\nRight, a passphrase then.\n");
  }
}

Answer oui(const Env& env, std::string_view question) {
  if (!env.Stdin) return {};
  env.Stdout->write(question);
  Result<std::string> line = fail(ErrEndOfInput);
  if (auto* buffered = dynamic_cast<BufferedReader*>(env.Stdin.get());
      buffered != nullptr && buffered->bufferSize() >= 4096) {
    line = buffered->readLine();
  } else {
    BufferedReader reader(env.Stdin, 4096);
    line = reader.readLine();
  }
  if (!line) return {};
  std::string_view text = *line;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string word;
  for (char c : text)
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return {word == "o" || word == "y" || word == "oui" || word == "yes", true};
}

}  // namespace morvantile::cli
