// The seal, open, keygen and identity commands, run as a user runs them.
#include <gtest/gtest.h>
#include <utime.h>

#include <string>
#include <vector>

#include "cli/workspace.h"

namespace morvantile::testing {
namespace {

// SetUp stamps this as both the access and modification time of notes.txt, and expectRecovered
// checks the recovered file carries it.
constexpr int64_t kOldTime = 1000000000;  // 2001-09-09
// Its 32 bytes are the "(32 B)" that the seal and open messages below expect.
const std::string kNotes = "Meet at the lighthouse at nine.\n";
// This is the final stdout line of open for every container sealed without -sign; signed ones get
// a "Signature verified" line in its place.
const std::string kNotSigned = "  Not signed: nothing here proves who produced this container.\n";

std::vector<std::string> sealArgs(std::vector<std::string> more) {
  // Each seal here reads notes.txt with the kCheapKdf flags, followed by whatever the caller adds.
  return with(with({"seal", "-in", "notes.txt"}, kCheapKdf), more);
}

// A workspace with notes.txt (mode 0644, an old modification time) and a passphrase file.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.write("notes.txt", kNotes);
    // The source is left readable by others so that the 0600 check in expectRecovered shows the
    // output mode is not copied from the input.
    std::filesystem::permissions(ws / "notes.txt", std::filesystem::perms(0644));
    utimbuf times{kOldTime, kOldTime};
    ::utime((ws / "notes.txt").c_str(), &times);
    ws.write("pw", "correct horse battery\r\n");
    // out/ is where openInOut runs the program, so the recovered notes.txt lands beside the
    // original without replacing it.
    std::filesystem::create_directories(ws / "out");
  }

  // Moves the original away and opens the container from the out/ directory.
  ProcessResult openInOut(std::vector<std::string> args, std::string_view input = {},
                          std::vector<std::string> env = {}) {
    args.insert(args.begin(), binaryPath().string());
    // Each open gets the workspace home and an empty MORVANTILE_IDENTITY, with the caller's
    // variables after them.
    env.insert(env.begin(), {"MORVANTILE_HOME=" + ws.home().string(), "MORVANTILE_IDENTITY="});
    // The working directory is out/, which is why every path given to open starts with "../".
    return runProgram(args, input, env, ws / "out");
  }

  // Checks the whole stdout (recovery line plus the signer line), the content, owner-only mode and
  // the preserved old modification time.
  void expectRecovered(const ProcessResult& r, const std::string& signerLine) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Recovered notes.txt (32 B) from ../notes.txt.mrvt.\n" + signerLine);
    auto out = ws / "out" / "notes.txt";
    EXPECT_EQ(readText(out), kNotes);
    EXPECT_EQ(permissions(out), 0600u);
    EXPECT_EQ(modTime(out), kOldTime);
  }

  // keygen -no-passphrase -out NAME.mrvtkey; returns the public token.
  std::string keygen(const std::string& name) {
    // keygen writes NAME.mrvtpub beside NAME.mrvtkey; its first line is the public token.
    auto r = ws.run({"keygen", "-no-passphrase", "-out", name + ".mrvtkey"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto token = ws.read(name + ".mrvtpub");
    // With no newline, find gives npos and substr keeps the whole text.
    return token.substr(0, token.find('\n'));
  }

  std::string shortOf(const std::string& keyName) {
    auto r = ws.run({"identity", "-identity", keyName});
    // The short fingerprint is the 19 characters after "Fingerprint: ", which is 13 characters
    // long.
    auto at = r.out.find("Fingerprint: ");
    EXPECT_NE(at, std::string::npos) << r.err;
    // An empty string on a miss makes later comparisons fail instead of substr throwing
    // out_of_range.
    return at == std::string::npos ? std::string() : r.out.substr(at + 13, 19);
  }

  // gtest builds a new fixture for each test, so each test starts with its own fresh workspace.
  Workspace ws;
};

TEST_F(CommandsTest, PassphraseRoundTripFromFileStdinAndVariable) {
  struct Case {
    std::vector<std::string> sealFlags;
    std::string input;
    std::vector<std::string> env;
  };
  // The same passphrase is given as a file, as "-" with the text on standard input, and through an
  // environment variable.
  const Case cases[] = {
      {{"-passphrase-file", "pw"}, "", {}},
      {{"-passphrase-file", "-"}, "correct horse battery\n", {}},
      {{"-passphrase-env", "MRVT_TEST_PW"}, "", {"MRVT_TEST_PW=correct horse battery"}},
  };
  for (const Case& c : cases) {
    // -force is needed because the cases share one notes.txt.mrvt and every case after the first
    // seals over the previous one.
    auto sealed = ws.run(with(sealArgs(c.sealFlags), {"-force"}), c.input, c.env);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    EXPECT_TRUE(sealed.out.starts_with("Sealed notes.txt (32 B) into notes.txt.mrvt ("));
    // The estimate lists each profile's frame count, duration and frame size for this 32-byte
    // input.
    EXPECT_NE(
        sealed.out.find(
            ").\n\nVideo cost, if encoded:\n  archive  70 frames, 2 s at 1920x1080\n"
            "  social   32 frames, 1 s at 1080x1920\n  social-hd 32 frames, 1 s at 1080x1920\n"),
        std::string::npos)
        << sealed.out;
    EXPECT_EQ(permissions(ws / "notes.txt.mrvt"), 0600u);

    // Clears the previous case's recovered file so open does not refuse an existing output.
    std::filesystem::remove(ws / "out" / "notes.txt");
    std::vector<std::string> openFlags = c.sealFlags;
    // Only the file form names a path, and it must be made relative to out/; "-" and the variable
    // name stay as they are.
    if (openFlags[1] == "pw") openFlags[1] = "../pw";
    auto opened = openInOut(with({"open", "-in", "../notes.txt.mrvt"}, openFlags), c.input, c.env);
    expectRecovered(opened, kNotSigned);
  }
}

TEST_F(CommandsTest, RecipientAsTokenAsFileAndToSelf) {
  std::string alice = keygen("alice");
  std::string aliceShort = shortOf("alice.mrvtkey");
  // The recipient is given first as the pasted token and then as the path of the public file.
  for (const std::string& to : {alice, std::string("alice.mrvtpub")}) {
    auto sealed = ws.run(sealArgs({"-to", to, "-force"}));
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    // Naming a recipient suppresses the message about sealing for this machine's identity.
    EXPECT_EQ(sealed.out.find("Sealed for this machine"), std::string::npos);
    std::filesystem::remove(ws / "out" / "notes.txt");
    expectRecovered(
        openInOut({"open", "-in", "../notes.txt.mrvt", "-identity", "../alice.mrvtkey"}),
        kNotSigned);
    // Someone else's identity is refused.
    auto wrong =
        openInOut({"open", "-in", "../notes.txt.mrvt", "-identity", "../none.key", "-force"});
    EXPECT_EQ(
        wrong.err,
        "morvantile open: \"../none.key\" is neither a private identity nor a readable file\n");
  }

  // To self: the stored identity, announced with its short form; -to wins over -to-self.
  ASSERT_EQ(ws.run({"keygen", "-no-passphrase"}).status, 0);
  // shortOf on the default path gives the fingerprint that the -to-self message must quote.
  std::string selfShort = shortOf(ws.defaultIdentity());
  auto self = ws.run(sealArgs({"-to-self", "-force"}));
  ASSERT_EQ(self.status, 0) << self.err;
  EXPECT_TRUE(self.out.starts_with(
      "Sealed for this machine's identity (" + selfShort +
      "). Only somebody holding it can open this, and that includes you: keep it.\n"))
      << self.out;
  std::filesystem::remove(ws / "out" / "notes.txt");
  // No -identity flag here, so open finds the identity stored under the workspace home.
  expectRecovered(openInOut({"open", "-in", "../notes.txt.mrvt"}), kNotSigned);

  // With both flags the container goes to alice, proven by alice's key opening it and by the
  // absence of the self message.
  auto both = ws.run(sealArgs({"-to-self", "-to", "alice.mrvtpub", "-force"}));
  EXPECT_EQ(both.out.find("Sealed for this machine"), std::string::npos);
  std::filesystem::remove(ws / "out" / "notes.txt");
  expectRecovered(openInOut({"open", "-in", "../notes.txt.mrvt", "-identity", "../alice.mrvtkey"}),
                  kNotSigned);
}

// No keygen has run in this test, so -to-self finds nothing stored and seals under the passphrase
// file, warning on stderr but still exiting 0.
TEST_F(CommandsTest, ToSelfWithoutStoredIdentityFallsBackToPassphrase) {
  auto r = ws.run(sealArgs({"-to-self", "-passphrase-file", "pw"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "No identity on this machine, so this will be sealed under a passphrase instead (no "
            "public identity "
            "file beside the stored one).\n");
  expectRecovered(openInOut({"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw"}),
                  kNotSigned);
}

TEST_F(CommandsTest, SignedWithPlainAndLockedIdentities) {
  keygen("bob");
  std::string bobShort = shortOf("bob.mrvtkey");
  std::string mallory = keygen("mallory");
  // carol's identity is locked with a passphrase from CAROL_PW, using the cheap KDF flags so the
  // test stays quick.
  auto locked =
      ws.run(with({"keygen", "-out", "carol.mrvtkey", "-passphrase-env", "CAROL_PW"}, kCheapKdf),
             {}, {"CAROL_PW=carol's long passphrase"});
  ASSERT_EQ(locked.status, 0) << locked.err;
  EXPECT_TRUE(locked.out.starts_with(
      "Private identity stored at carol.mrvtkey, protected by your passphrase.\n"));
  auto fp = locked.out.find("Fingerprint: ");
  ASSERT_NE(fp, std::string::npos);
  // Same 13-character label and 19-character short form as in shortOf, read from keygen's own
  // output.
  std::string carolShort = locked.out.substr(fp + 13, 19);

  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> env;
    std::string signer;
    std::string pub;
  };
  // One signer key is stored unprotected (bob) and one is locked (carol), which needs
  // -identity-passphrase-env to unlock for signing.
  const Case cases[] = {
      {{"-sign", "bob.mrvtkey"}, {}, bobShort, "../bob.mrvtpub"},
      {{"-sign", "carol.mrvtkey", "-identity-passphrase-env", "CAROL_PW"},
       {"CAROL_PW=carol's long passphrase"},
       carolShort,
       "../carol.mrvtpub"},
  };
  for (const Case& c : cases) {
    auto sealed =
        ws.run(sealArgs(with(with({"-passphrase-file", "pw", "-force"}, c.flags), {})), {}, c.env);
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::filesystem::remove(ws / "out" / "notes.txt");
    // The signer is named by its short fingerprint, in the line that takes the place of
    // kNotSigned.
    std::string verified = "  Signature verified, signed by " + c.signer + "\n";
    expectRecovered(openInOut({"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw"}),
                    verified);
    std::filesystem::remove(ws / "out" / "notes.txt");
    // Naming the right signer with -from and demanding a signature still succeeds.
    expectRecovered(openInOut({"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw",
                               "-from", c.pub, "-require-signature"}),
                    verified);
    // Another expected signer: refused, nothing written.
    std::filesystem::remove(ws / "out" / "notes.txt");
    // mallory's token as -from must make open fail before any output file is written.
    auto other = openInOut(
        {"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw", "-from", mallory});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "morvantile open: crypt: container is signed by a different identity\n");
    EXPECT_FALSE(std::filesystem::exists(ws / "out" / "notes.txt"));
  }
}

TEST_F(CommandsTest, SignatureDemandsOnUnsignedContainer) {
  // A passphrase-only container without -sign, which every case below opens.
  ASSERT_EQ(ws.run(sealArgs({"-passphrase-file", "pw"})).status, 0);
  keygen("bob");
  struct Case {
    std::vector<std::string> flags;
    std::string err;
  };
  // Each demand fails differently: a required signature, an expected signer on an unsigned
  // container, and a -from path that is neither a token nor a file.
  const Case cases[] = {
      {{"-require-signature"},
       "morvantile open: this container is not signed, and -require-signature was given\n"},
      {{"-from", "../bob.mrvtpub"},
       "morvantile open: crypt: container is signed by a different identity: -from was given but "
       "this container is "
       "not signed\n"},
      {{"-from", "../nobody.pub"},
       "morvantile open: -from: \"../nobody.pub\" is neither a public identity nor a readable "
       "file\n"},
  };
  for (const Case& c : cases) {
    auto r =
        openInOut(with({"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw"}, c.flags));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // A failed open leaves no partial output behind.
    EXPECT_FALSE(std::filesystem::exists(ws / "out" / "notes.txt"));
  }
}

TEST_F(CommandsTest, FailuresUsersMeet) {
  std::filesystem::create_directories(ws / "adir");
  // The file is 8 bytes with its newline, but the error below counts 7, so the trailing newline is
  // not part of the passphrase.
  ws.write("short", "7 bytes\n");
  // A lone newline counts as no passphrase at all, the same as an empty variable.
  ws.write("empty", "\n");
  const std::string tooShort =
      "passphrase too short: it is 7 bytes, the minimum for sealing is 8; the Argon2id cost "
      "multiplies the price of "
      "searching a keyspace, it does not create one";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string errEnd;
  };
  // Each case must fail with exit status 1 and exactly this stderr, and leave no container behind.
  const Case cases[] = {
      {sealArgs({"-passphrase-file", "pw", "-passphrase-env", "X"}),
       {},
       "morvantile seal: use either -passphrase-file or -passphrase-env, not both\n"},
      {sealArgs({"-passphrase-file", "empty"}), {}, "morvantile seal: no passphrase supplied\n"},
      {sealArgs({"-passphrase-env", "MRVT_EMPTY"}),
       {"MRVT_EMPTY="},
       "morvantile seal: no passphrase supplied\n"},
      {sealArgs({"-passphrase-file", "short"}), {}, "morvantile seal: " + tooShort + "\n"},
      {sealArgs({"-passphrase-env", "MRVT_UNSET_VARIABLE"}),
       {},
       "morvantile seal: environment variable MRVT_UNSET_VARIABLE is not set\n"},
      {sealArgs({"-passphrase-file", "missing"}),
       {},
       "morvantile seal: reading the passphrase file: open missing: no such file or directory\n"},
      {sealArgs({"-chunk-size", "4294967296"}),
       {},
       "morvantile seal: -chunk-size is 4294967296, the maximum is 4294967295\n"},
      {sealArgs({"-chunk-size", "512", "-passphrase-file", "pw"}),
       {},
       "morvantile seal: crypt: chunk size 512 is outside [1024, 16777216]\n"},
      {sealArgs({"-kdf-lanes", "300"}),
       {},
       "morvantile seal: -kdf-lanes is 300, the maximum is 255\n"},
      {sealArgs({"-kdf-memory", "4294967296"}),
       {},
       "morvantile seal: -kdf-memory is 4294967296, the maximum is 4294967295\n"},
      {sealArgs({"-kdf-time", "99", "-passphrase-file", "pw"}),
       {},
       "morvantile seal: crypt: Argon2id time 99 exceeds the ceiling of 16 passes\n"},
      {{"seal", "-in", "adir", "-passphrase-file", "pw"},
       {},
       "morvantile seal: adir is a directory\n"},
      {{"seal", "-in", "nothing.txt", "-passphrase-file", "pw"},
       {},
       "morvantile seal: stat nothing.txt: no such file or directory\n"},
      {sealArgs({"-to", "no-such-recipient"}),
       {},
       "morvantile seal: \"no-such-recipient\" is neither a public identity nor a readable file\n"},
      // A private identity given as the recipient is not echoed whole.
      {sealArgs({"-to", "morvantile-secret-v1:" + std::string(50, 'S')}),
       {},
       "morvantile seal: \"morvantile-secret-v1:" + std::string(19, 'S') +
           "...\" is neither a public identity nor a readable file\n"},
      {sealArgs({"-passphrase-file", "pw", "-sign", std::string(60, 'k')}),
       {},
       "morvantile seal: \"" + std::string(40, 'k') +
           "...\" is neither a private identity nor a readable file\n"},
      {sealArgs({}),
       {},
       "morvantile seal: standard input is not a terminal; use -passphrase-file or "
       "-passphrase-env\n"},
  };
  for (const Case& c : cases) {
    auto r = ws.run(c.args, {}, c.env);
    EXPECT_EQ(r.status, 1) << c.errEnd;
    EXPECT_EQ(r.err, c.errEnd);
    // Checked after every case, so no failure path may leave a container behind.
    EXPECT_FALSE(ws.exists("notes.txt.mrvt")) << c.errEnd;
  }
}

TEST_F(CommandsTest, MissingInPrintsUsageFirst) {
  for (std::string command : {"seal", "open", "estimate"}) {
    auto r = ws.run({command});
    EXPECT_EQ(r.status, 1);
    // Usage comes first, with the -in flag listed, and the missing-flag error is the last line.
    EXPECT_TRUE(r.err.starts_with("Usage: morvantile " + command + " -in FILE ")) << r.err;
    EXPECT_NE(r.err.find("\n  -in string\n"), std::string::npos);
    EXPECT_TRUE(r.err.ends_with("\nmorvantile " + command + ": -in is required\n")) << r.err;
  }
}

TEST_F(CommandsTest, ExistingOutputNeedsForce) {
  ASSERT_EQ(ws.run(sealArgs({"-passphrase-file", "pw"})).status, 0);
  auto before = ws.read("notes.txt.mrvt");
  auto again = ws.run(sealArgs({"-passphrase-file", "pw"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "morvantile seal: notes.txt.mrvt already exists; pass -force to overwrite it\n");
  // The refused seal must leave the earlier container byte for byte as it was.
  EXPECT_EQ(ws.read("notes.txt.mrvt"), before);

  // A forced container ends owner-only, whatever the permissions of the file it replaced.
  std::filesystem::permissions(ws / "notes.txt.mrvt", std::filesystem::perms(0640));
  // A different chunk size gives different bytes, so the change below proves the file was really
  // replaced.
  EXPECT_EQ(ws.run(sealArgs({"-passphrase-file", "pw", "-force", "-chunk-size", "1048576"})).status,
            0);
  EXPECT_NE(ws.read("notes.txt.mrvt"), before);
  EXPECT_EQ(permissions(ws / "notes.txt.mrvt"), 0600u);
  auto sealed = readBytes(ws / "notes.txt.mrvt");
  // Bytes 8 to 11 of the container, read big-endian, hold the chunk size: 0x00100000 is 1048576.
  EXPECT_EQ((uint32_t{sealed[8]} << 24) | (uint32_t{sealed[9]} << 16) |
                (uint32_t{sealed[10]} << 8) | sealed[11],
            1048576u);

  // Opening over an existing file.
  ws.write("out/notes.txt", "keep me");
  auto open = openInOut({"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw"});
  EXPECT_EQ(open.err, "morvantile open: notes.txt already exists; pass -force to overwrite it\n");
  EXPECT_EQ(readText(ws / "out" / "notes.txt"), "keep me");
  // -out names the result; it is relative to the working directory, so copy.txt appears in out/.
  auto custom = openInOut(
      {"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../pw", "-out", "copy.txt"});
  EXPECT_EQ(custom.status, 0) << custom.err;
  EXPECT_EQ(readText(ws / "out" / "copy.txt"), kNotes);
}

TEST_F(CommandsTest, WrongPassphraseAndMissingIdentity) {
  ASSERT_EQ(ws.run(sealArgs({"-passphrase-file", "pw"})).status, 0);
  // The one-byte passphrase gets past argument checks, since the minimum only applies when
  // sealing, and fails at authentication instead.
  ws.write("wrong", "x");  // one byte: no minimum when opening
  auto r = openInOut({"open", "-in", "../notes.txt.mrvt", "-passphrase-file", "../wrong"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("morvantile open: crypt: authentication failed")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(ws / "out" / "notes.txt"));

  std::string alice = keygen("alice");
  ASSERT_EQ(ws.run(sealArgs({"-to", "alice.mrvtpub", "-force"})).status, 0);
  // Sealed to alice, but with no -identity and nothing stored yet, open names the default path it
  // looked at.
  auto none = openInOut({"open", "-in", "../notes.txt.mrvt"});
  EXPECT_EQ(none.err,
            "morvantile open: no identity given and none stored at " + ws.defaultIdentity() + "\n");
  auto cut = openInOut({"open", "-in", "../notes.txt.mrvt", "-identity", std::string(60, 'z')});
  EXPECT_EQ(cut.err, "morvantile open: \"" + std::string(40, 'z') +
                         "...\" is neither a private identity nor a readable file\n");
  // A freshly stored default identity is not alice's, so the container is reported as not
  // addressed to it.
  auto notMine = ws.run({"keygen", "-no-passphrase"});
  ASSERT_EQ(notMine.status, 0);
  auto other = openInOut({"open", "-in", "../notes.txt.mrvt"});
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(
      other.err.starts_with("morvantile open: crypt: container is not addressed to this identity"))
      << other.err;
}

TEST_F(CommandsTest, KeygenAndIdentityMessages) {
  auto r = ws.run({"keygen", "-no-passphrase", "-out", "./me.mrvtkey"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string pub = ws.read("me.mrvtpub");
  // Drops the single trailing newline of the .mrvtpub file to leave the token.
  std::string token = pub.substr(0, pub.size() - 1);
  ASSERT_TRUE(token.starts_with("morvantile-public-v1:"));
  auto fp = r.out.find("\nFingerprint: ");
  ASSERT_NE(fp, std::string::npos);
  // Offset 14 because the search included the newline before "Fingerprint: ".
  std::string shortForm = r.out.substr(fp + 14, 19);
  EXPECT_EQ(
      r.out,
      "Private identity stored at ./me.mrvtkey, UNPROTECTED: anyone who reads that file has it.\n"
      "Back that file up. Lose it and everything encrypted to it is gone.\n"
      "\nThis is NOT the identity this machine uses by default.\n"
      "That one lives at " +
          ws.defaultIdentity() +
          ".\n"
          "To use this one, pass -identity \"./me.mrvtkey\", or move it there.\n"
          "\nPublic identity written to ./me.mrvtpub. This is the half you hand out.\n" +
          token + "\n" + "\nFingerprint: " + shortForm + "\n" +
          "Read that out to whoever sent you their own, over some other channel\n"
          "than the one the identity travelled on. That is the whole point of it.\n"
          "\nRun 'morvantile identity' at any time to see all of this again.\n");
  EXPECT_EQ(permissions(ws / "me.mrvtkey"), 0600u);

  // A second keygen to the same path is refused, and the public file stays unchanged too.
  auto again = ws.run({"keygen", "-no-passphrase", "-out", "./me.mrvtkey"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "morvantile keygen: ./me.mrvtkey already exists; pass -force to overwrite it\n");
  EXPECT_EQ(ws.read("me.mrvtpub"), pub);

  auto odd = ws.run({"keygen", "-no-passphrase", "-out", "me.key"});
  EXPECT_EQ(odd.status, 0);
  // A key path that does not end in .mrvtkey gets .mrvtpub added to the whole name, giving
  // me.key.mrvtpub.
  EXPECT_TRUE(ws.exists("me.key.mrvtpub"));

  // The default location: no lines about the default identity.
  auto def = ws.run({"keygen", "-no-passphrase"});
  EXPECT_EQ(def.out.find("NOT the identity"), std::string::npos);
  // keygen to the default location leaves the home directory owner-only.
  EXPECT_EQ(permissions(ws.home()), 0700u);

  // identity rewrites a missing public file and prints the same token.
  std::filesystem::remove(ws / "me.mrvtpub");
  // identity rebuilds the removed public file from the private one and prints the same token as
  // keygen.
  auto shown = ws.run({"identity", "-identity", "me.mrvtkey"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "Private identity: me.mrvtkey\n  UNPROTECTED: anyone who reads that file has it.\n"
            "\nPublic identity was missing; written to me.mrvtpub.\n" +
                token + "\n\nFingerprint: " + shortForm +
                "\nCompare that over a channel the identity did not travel on.\n");
  EXPECT_EQ(ws.read("me.mrvtpub"), pub);
  auto present = ws.run({"identity", "-identity", "me.mrvtkey"});
  // With the public file present, identity shows its path in place of the rewrite notice.
  EXPECT_NE(present.out.find("\nPublic identity: me.mrvtpub\n" + token + "\n"), std::string::npos);

  auto missing = ws.run({"identity", "-identity", "gone.mrvtkey"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(
      missing.err,
      "morvantile identity: no identity at gone.mrvtkey. Run 'morvantile keygen' to create one\n");
  auto pasted = ws.run({"identity", "-identity", "morvantile-secret-v1:" + std::string(50, 'S')});
  EXPECT_EQ(pasted.status, 1);
  // The pasted secret is cut to 40 characters plus "...", and the sentence's own period then
  // follows, giving "....".
  EXPECT_EQ(pasted.err, "morvantile identity: no identity at morvantile-secret-v1:" +
                            std::string(19, 'S') + ".... Run 'morvantile keygen' to create one\n");
}

TEST_F(CommandsTest, KeygenPassphraseFailuresAndStdout) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{"keygen"},
       {},
       "morvantile keygen: standard input is not a terminal; use -passphrase-file or "
       "-passphrase-env\n"},
      {{"keygen", "-passphrase-env", "VAR"},
       {"VAR=7 chars"},
       "morvantile keygen: passphrase too short: it is 7 bytes, the minimum for sealing is 8; the "
       "Argon2id cost "
       "multiplies the price of searching a keyspace, it does not create one\n"},
      {{"keygen", "-passphrase-env", "MRVT_UNSET_VAR"},
       {},
       "morvantile keygen: environment variable MRVT_UNSET_VAR is not set\n"},
      {{"keygen", "-passphrase-env", "VAR"},
       {"VAR="},
       "morvantile keygen: no passphrase supplied; pass -no-passphrase to store the identity "
       "unprotected\n"},
  };
  for (const Case& c : cases) {
    auto r = ws.run(c.args, {}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // No failed keygen may leave an identity at the default path.
    EXPECT_FALSE(std::filesystem::exists(ws.defaultIdentity()));
  }

  // With -stdout the secret goes to standard output as one line, and -out is ignored, so
  // ignored.key is never created.
  auto out = ws.run({"keygen", "-stdout", "-out", "ignored.key"});
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.out.starts_with("morvantile-secret-v1:"));
  EXPECT_EQ(out.out.find('\n'), out.out.size() - 1);
  EXPECT_TRUE(out.err.starts_with(
      "Private identity follows on standard output. Store it somewhere only you can "
      "read.\n\nPublic identity (share this):\nmorvantile-public-v1:"));
  EXPECT_FALSE(ws.exists("ignored.key"));
  // The printed secret is usable as it is.
  ws.write("printed.key", out.out);
  auto shown = ws.run({"identity", "-identity", "printed.key"});
  EXPECT_EQ(shown.status, 0) << shown.err;
}

TEST_F(CommandsTest, IdentityOnProtectedFile) {
  auto made =
      ws.run(with({"keygen", "-passphrase-env", "PW"}, kCheapKdf), {}, {"PW=a good passphrase"});
  ASSERT_EQ(made.status, 0) << made.err;
  // With no -identity, the default identity is unlocked with the passphrase from PW.
  auto ok = ws.run({"identity", "-identity-passphrase-env", "PW"}, {}, {"PW=a good passphrase"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("Private identity: " + ws.defaultIdentity() +
                                 "\n  protected by a passphrase.\n"));
  auto wrong =
      ws.run({"identity", "-identity-passphrase-env", "PW"}, {}, {"PW=not the passphrase"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(wrong.err.starts_with("morvantile identity: ")) << wrong.err;
  EXPECT_NE(wrong.err.find("crypt: authentication failed"), std::string::npos) << wrong.err;
  // The stored identity is locked, and with no passphrase source and no terminal, identity cannot
  // ask for one.
  auto asked = ws.run({"identity"});
  EXPECT_EQ(asked.err,
            "morvantile identity: standard input is not a terminal; use -passphrase-file or "
            "-passphrase-env\n");
}

}  // namespace
}  // namespace morvantile::testing
