#include "cli/passphrase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>

#include "cli/kdf_flags.h"
#include "cli/tty.h"
#include "cli/workspace.h"

namespace morvantile::cli {
namespace {

using morvantile::testing::kCheapKdf;
using morvantile::testing::with;
using morvantile::testing::Workspace;

std::string text(const SecretBytes& s) {
  return std::string(s.view());
}

// An environment whose terminal answers from a script; stdinIsTerminal is replaced for the
// test's lifetime.
class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedTerminal_ = stdinIsTerminal;
    stdinIsTerminal = [] { return true; };
    env.Stdout = out;
    env.Stderr = err;
    env.ReadPassphrase = [this](std::string_view prompt) -> Result<SecretBytes> {
      prompts.emplace_back(prompt);
      if (typed.empty()) return fail(Error::plain("EOF"));
      std::string next = typed.front();
      typed.pop_front();
      return SecretBytes(std::string_view(next));
    };
  }
  void TearDown() override { stdinIsTerminal = savedTerminal_; }

  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  Env env;
  std::deque<std::string> typed;
  std::vector<std::string> prompts;

 private:
  std::function<bool()> savedTerminal_;
};

TEST_F(PassphraseTest, FilesAreTrimmedOfLineEndingsOnly) {
  Workspace ws;
  struct Case {
    std::string content;
    std::string want;  // empty: ErrNoPassphrase
  };
  const Case cases[] = {{"secret words\r\n", "secret words"},
                        {"secret words\n\n\n", "secret words"},
                        {"secret words \t\n", "secret words \t"},
                        {"\r\nsecret\r\n\r", "\r\nsecret"},
                        {"\n", ""},
                        {"", ""}};
  for (const Case& c : cases) {
    ws.write("pw", c.content);
    passphraseSource source{(ws / "pw").string(), "", false};
    auto p = resolve(source, env, "Passphrase: ");
    if (c.want.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind(), &ErrNoPassphrase);
    } else {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(text(*p), c.want);
    }
  }
  EXPECT_TRUE(prompts.empty());
}

TEST_F(PassphraseTest, VariablesAndConflicts) {
  ::setenv("MRVT_PW_EMPTY", "", 1);
  ::setenv("MRVT_PW_NL", "words\n", 1);
  ::unsetenv("MRVT_PW_UNSET");
  auto empty = resolve({"", "MRVT_PW_EMPTY", false}, env, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), &ErrNoPassphrase);
  EXPECT_EQ(text(resolve({"", "MRVT_PW_NL", false}, env, "").value()), "words\n");
  EXPECT_EQ(resolve({"", "MRVT_PW_UNSET", false}, env, "").error().text(),
            "environment variable MRVT_PW_UNSET is not set");
  EXPECT_EQ(resolve({"/no/such/file", "MRVT_PW_NL", false}, env, "").error().text(),
            "use either -passphrase-file or -passphrase-env, not both");
}

TEST_F(PassphraseTest, StandardInputUpToOneMebibyte) {
  std::string exact(kMaxPassphraseInput, 'a');
  env.Stdin = std::make_shared<StringReader>(exact + "\n");
  // The line feed is beyond the limit, so exactly 1 MiB of data plus one byte fails...
  EXPECT_EQ(resolve({"-", "", false}, env, "").error().text(),
            "reading the passphrase from standard input: passphrase input exceeds 1 MiB");
  // ... while exactly 1 MiB is accepted.
  env.Stdin = std::make_shared<StringReader>(exact);
  EXPECT_EQ(resolve({"-", "", false}, env, "").value().size(), kMaxPassphraseInput);
  env.Stdin = nullptr;
  EXPECT_EQ(resolve({"-", "", false}, env, "").error().text(),
            "reading the passphrase from standard input: no readable standard input");
}

TEST_F(PassphraseTest, AcceptRules) {
  auto shortOne = accept({"", "", true}, SecretBytes(std::string_view("7 bytes")));
  ASSERT_FALSE(shortOne);
  EXPECT_TRUE(Is(shortOne.error(), ErrPassphraseTooShort));
  EXPECT_EQ(shortOne.error().text(),
            "passphrase too short: it is 7 bytes, the minimum for sealing is 8; the Argon2id cost "
            "multiplies the "
            "price of searching a keyspace, it does not create one");
  EXPECT_TRUE(accept({"", "", true}, SecretBytes(std::string_view("8 bytes!"))));
  EXPECT_TRUE(accept({"", "", false}, SecretBytes(std::string_view("x"))));
  EXPECT_EQ(accept({"", "", false}, SecretBytes()).error().kind(), &ErrNoPassphrase);
}

TEST_F(PassphraseTest, TypedWithConfirmation) {
  typed = {"a long passphrase", "a long passphrase"};
  EXPECT_EQ(text(resolve({"", "", true}, env, "Passphrase: ").value()), "a long passphrase");
  EXPECT_EQ(prompts, (std::vector<std::string>{"Passphrase: ", "Confirm passphrase: "}));

  typed = {"a long passphrase", "a long passphrasE"};
  EXPECT_EQ(resolve({"", "", true}, env, "Passphrase: ").error().text(),
            "the two passphrases do not match");
  typed = {"x"};
  EXPECT_EQ(text(resolve({"", "", false}, env, "P: ").value()), "x");

  env.ReadPassphrase = nullptr;
  EXPECT_EQ(resolve({"", "", false}, env, "P: ").error().kind(), &ErrNoPassphrase);
}

TEST_F(PassphraseTest, InteractiveWindowAsksAgainOnlyForEmptyOrShort) {
  env.Interactive = true;
  typed = {"", "short", "a long passphrase", "a long passphrase"};
  EXPECT_EQ(text(resolveInteractif({"", "", true}, env, "Passphrase: ").value()),
            "a long passphrase");
  EXPECT_EQ(
      err->text(),
      "\nno passphrase supplied\n\n\npassphrase too short: it is 5 bytes, the minimum for sealing "
      "is 8; the "
      "Argon2id cost multiplies the price of searching a keyspace, it does not create one\n\n");

  typed = {"a long passphrase", "another one!"};
  EXPECT_EQ(resolveInteractif({"", "", true}, env, "Passphrase: ").error().text(),
            "the two passphrases do not match");

  // Not asked again: outside a -pause window, with a flag, or without a terminal.
  env.Interactive = false;
  typed = {""};
  EXPECT_FALSE(resolveInteractif({"", "", true}, env, "P: "));
  env.Interactive = true;
  stdinIsTerminal = [] { return false; };
  typed = {""};
  EXPECT_FALSE(resolveInteractif({"", "", true}, env, "P: "));
  EXPECT_TRUE(typed.empty());
}

TEST_F(PassphraseTest, DemanderPhrase) {
  // Not interactive: the hint for a missing passphrase, other errors unchanged.
  typed = {""};
  EXPECT_EQ(demanderPhrase(env, {"", "", true}).error().text(),
            "no passphrase supplied; pass -no-passphrase to store the identity unprotected");
  typed = {"short"};
  EXPECT_TRUE(Is(demanderPhrase(env, {"", "", true}).error(), ErrPassphraseTooShort));

  env.Interactive = true;
  env.Stdin = std::make_shared<BufferedReader>(std::make_shared<StringReader>("n\n yes \n"));
  typed = {"", "a long passphrase", "mismatch here"};
  // Empty, "n": a passphrase then; mismatch, " yes ": none.
  auto none = demanderPhrase(env, {"", "", true});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  const std::string question =
      "Create the identity WITHOUT any protection? Anyone who reads the file then has it. [y/N] ";
  EXPECT_EQ(out->text(), question + "\nRight, a passphrase then.\n" + question);
  EXPECT_EQ(err->text(), "\nno passphrase supplied\n\nthe two passphrases do not match\n");
  EXPECT_EQ(prompts.front(), "Passphrase to protect this identity: ");

  typed = {"a long passphrase", "a long passphrase"};
  EXPECT_EQ(text(demanderPhrase(env, {"", "", true}).value().value()), "a long passphrase");

  typed = {""};  // stdin is used up: no answer
  EXPECT_EQ(demanderPhrase(env, {"", "", true}).error().text(), "no identity created");
}

TEST_F(PassphraseTest, YesNoAnswers) {
  struct Case {
    const char* line;
    bool yes;
  };
  const Case cases[] = {{"Y\n", true},     {"  yes  \n", true}, {"Oui\n", true},
                        {"o\n", true},     {"y", true},         {"n\n", false},
                        {"nope\n", false}, {"\n", false},       {"yess\n", false}};
  for (const Case& c : cases) {
    env.Stdin = std::make_shared<StringReader>(c.line);
    Answer a = oui(env, "? ");
    EXPECT_TRUE(a.answered) << c.line;
    EXPECT_EQ(a.yes, c.yes) << c.line;
  }
  env.Stdin = std::make_shared<StringReader>("");
  EXPECT_FALSE(oui(env, "? ").answered);
  env.Stdin = nullptr;
  EXPECT_FALSE(oui(env, "? ").answered);
}

TEST_F(PassphraseTest, NarrowingFlags) {
  EXPECT_EQ(kdfFromFlags(3, 131072, 256).error().text(), "-kdf-lanes is 256, the maximum is 255");
  EXPECT_EQ(kdfFromFlags(uint64_t{1} << 32, uint64_t{1} << 32, 256).error().text(),
            "-kdf-time is 4294967296, the maximum is 4294967295");
  EXPECT_EQ(kdfFromFlags(1, uint64_t{1} << 32, 1).error().text(),
            "-kdf-memory is 4294967296, the maximum is 4294967295");
  auto zero = kdfFromFlags(0, 4294967295, 255).value();
  EXPECT_EQ(zero.Time, 0u);
  EXPECT_EQ(zero.Memory, 4294967295u);
  EXPECT_EQ(zero.Lanes, 255);
  EXPECT_EQ(narrow("chunk-size", 4294967296, 4294967295).error().text(),
            "-chunk-size is 4294967296, the maximum is 4294967295");
}

// The real terminal, through a pseudo-terminal.
class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override { ws.write("notes.txt", "some notes\n"); }
  Workspace ws;
};

TEST_F(TerminalTest, PromptWithoutEchoAndConfirmation) {
  auto t = ws.terminal(with({"seal", "-in", "notes.txt"}, kCheapKdf));
  ASSERT_TRUE(t->waitFor("Passphrase: ")) << t->output();
  EXPECT_FALSE(t->echoOn());
  t->send("tiger lily 42\n");
  ASSERT_TRUE(t->waitFor("Confirm passphrase: ")) << t->output();
  t->send("tiger lily 42\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  EXPECT_EQ(t->output().find("tiger"), std::string::npos) << t->output();
  EXPECT_NE(t->output().find("Sealed notes.txt"), std::string::npos);
  EXPECT_TRUE(t->echoOn());

  ws.write("pw", "tiger lily 42");
  auto opened =
      ws.run({"open", "-in", "notes.txt.mrvt", "-out", "back.txt", "-passphrase-file", "pw"});
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(ws.read("back.txt"), "some notes\n");
}

TEST_F(TerminalTest, MismatchFailsEvenInPauseWindow) {
  for (bool pause : {false, true}) {
    std::vector<std::string> args = with({"seal", "-in", "notes.txt"}, kCheapKdf);
    if (pause) args.insert(args.begin(), "-pause");
    auto t = ws.terminal(args);
    ASSERT_TRUE(t->waitFor("Passphrase: "));
    t->send("first passphrase\n");
    ASSERT_TRUE(t->waitFor("Confirm passphrase: "));
    t->send("second passphrase\n");
    ASSERT_TRUE(t->waitFor("morvantile seal: the two passphrases do not match\r\n")) << t->output();
    if (pause) {
      ASSERT_TRUE(t->waitFor("Press Enter to close this window. "));
      t->send("\n");
    }
    EXPECT_EQ(t->wait(), 1);
    EXPECT_FALSE(ws.exists("notes.txt.mrvt"));
  }
}

TEST_F(TerminalTest, PauseWindowAsksAgainAfterEmptyOrShort) {
  auto t = ws.terminal(with({"-pause", "seal", "-in", "notes.txt"}, kCheapKdf));
  ASSERT_TRUE(t->waitFor("Passphrase: "));
  t->send("\n");
  ASSERT_TRUE(t->waitFor("\r\nno passphrase supplied\r\n\r\nPassphrase: ")) << t->output();
  t->send("shorty\n");
  ASSERT_TRUE(t->waitFor("passphrase too short: it is 6 bytes")) << t->output();
  ASSERT_TRUE(t->waitFor("it does not create one\r\n\r\nPassphrase: ")) << t->output();
  t->send("long enough now\n");
  ASSERT_TRUE(t->waitFor("Confirm passphrase: "));
  t->send("long enough now\n");
  ASSERT_TRUE(t->waitFor("Press Enter to close this window. ")) << t->output();
  EXPECT_TRUE(t->stillRunningAfter(200));
  t->send("\n");
  EXPECT_EQ(t->wait(), 0) << t->output();
  EXPECT_TRUE(ws.exists("notes.txt.mrvt"));
}

TEST_F(TerminalTest, KeygenOffersToStoreUnprotected) {
  auto t = ws.terminal(with({"-pause", "keygen", "-out", "k.mrvtkey"}, kCheapKdf));
  const std::string question =
      "Create the identity WITHOUT any protection? Anyone who reads the file then has it. [y/N] ";
  ASSERT_TRUE(t->waitFor("Passphrase to protect this identity: "));
  t->send("\n");
  ASSERT_TRUE(t->waitFor("no passphrase supplied\r\n" + question)) << t->output();
  t->send("n\n");
  ASSERT_TRUE(t->waitFor("Right, a passphrase then.\r\nPassphrase to protect this identity: "))
      << t->output();
  size_t mark = t->output().size();
  t->send("tiny\n");
  ASSERT_TRUE(t->waitFor(question, mark)) << t->output();
  t->send("y\n");
  ASSERT_TRUE(t->waitFor("Press Enter to close this window. ")) << t->output();
  t->send("\n");
  EXPECT_EQ(t->wait(), 0);
  EXPECT_NE(t->output().find("Private identity stored at k.mrvtkey, UNPROTECTED"),
            std::string::npos);
  EXPECT_TRUE(ws.read("k.mrvtkey").starts_with("morvantile-secret-v1:"));

  // Outside a -pause window an empty passphrase is a failure with the hint.
  auto plain = ws.terminal({"keygen", "-out", "j.mrvtkey"});
  ASSERT_TRUE(plain->waitFor("Passphrase to protect this identity: "));
  plain->send("\n");
  EXPECT_EQ(plain->wait(), 1);
  EXPECT_NE(plain->output().find(
                "morvantile keygen: no passphrase supplied; pass -no-passphrase to store the "
                "identity unprotected"),
            std::string::npos);
  EXPECT_FALSE(ws.exists("j.mrvtkey"));

  // A protected keygen, then the identity command asks for the file's passphrase.
  auto locked = ws.terminal(with({"keygen", "-out", "p.mrvtkey"}, kCheapKdf));
  ASSERT_TRUE(locked->waitFor("Passphrase to protect this identity: "));
  locked->send("a good passphrase\n");
  ASSERT_TRUE(locked->waitFor("Confirm passphrase: "));
  locked->send("a good passphrase\n");
  EXPECT_EQ(locked->wait(), 0);
  auto shown = ws.terminal({"identity", "-identity", "p.mrvtkey"});
  ASSERT_TRUE(shown->waitFor("Passphrase for p.mrvtkey: ")) << shown->output();
  shown->send("a good passphrase\n");
  EXPECT_EQ(shown->wait(), 0);
  EXPECT_NE(shown->output().find("  protected by a passphrase."), std::string::npos);
}

TEST_F(TerminalTest, InterruptRestoresEcho) {
  auto t = ws.terminal(with({"seal", "-in", "notes.txt"}, kCheapKdf));
  ASSERT_TRUE(t->waitFor("Passphrase: "));
  EXPECT_FALSE(t->echoOn());
  t->send("\x03");  // Ctrl-C
  EXPECT_EQ(t->wait(), 128 + SIGINT);
  EXPECT_TRUE(t->echoOn());
}

}  // namespace
}  // namespace morvantile::cli
