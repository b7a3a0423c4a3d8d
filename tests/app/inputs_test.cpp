/*
 * Tests the application's input and output helpers: reading files against a size ceiling or limit,
 * writing outputs exclusively unless forced and always owner-only, `OutputFile` commits that never
 * replace a file created in the meantime, resolving identities and recipients from the
 * environment's home folder, and `CheckSigner`'s verdicts. Each test builds its own `Workspace`,
 * and the identity test sets and then unsets MORVANTILE_HOME and MORVANTILE_IDENTITY so later
 * tests in the same process do not see them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/files.h"
#include "app/identities.h"
#include "cli/workspace.h"
#include "crypt/errors.h"
#include "crypt/identity.h"

namespace morvantile::app {
namespace {

using morvantile::testing::permissions;
using morvantile::testing::Workspace;

TEST(AppInputsTest, AbregeAndEchoable) {
  EXPECT_EQ(abrege(std::string(40, 'a')), std::string(40, 'a'));
  // The cut-off lies between 40 and 41: 40 characters stay whole, while 41 keep their first 40 and
  // gain "...".
  EXPECT_EQ(abrege(std::string(41, 'a')), std::string(40, 'a') + "...");
  EXPECT_EQ(abrege(""), "");
  // Only a private identity text is cut when echoed; paths and other texts stay whole.
  const std::string longPath(60, 'p');
  EXPECT_EQ(echoable(longPath), longPath);
  EXPECT_EQ(echoable("morvantile-public-v1:" + std::string(50, 'P')),
            "morvantile-public-v1:" + std::string(50, 'P'));
  // The secret text, with its leading space, is 72 characters; the expected echo keeps its first
  // 40 (1 + 21 + 18) and adds "...". The 71-character public text above stays whole.
  EXPECT_EQ(echoable(" morvantile-secret-v1:" + std::string(50, 'S')),
            " morvantile-secret-v1:" + std::string(18, 'S') + "...");
}

TEST(AppInputsTest, ReadInputLimits) {
  Workspace ws;
  auto dir = ReadInput(ws.work().string());
  EXPECT_EQ(dir.error().text(), ws.work().string() + " is a directory");

  // A sparse file one byte above the ceiling is refused before anything is read.
  std::string big = (ws / "big").string();
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse file, so the test is quick and takes no disk space; both sizes print
  // as 8.0 GiB because one extra byte does not change the rounded figure.
  ASSERT_EQ(::ftruncate(fd, kInputCeiling + 1), 0);
  ::close(fd);
  EXPECT_EQ(ReadInput(big).error().text(),
            big + " is 8.0 GiB, above the 8.0 GiB ceiling this build reads into memory");

  ws.write("small", "abc");
  EXPECT_EQ(ReadInput((ws / "small").string()).value(), (std::vector<uint8_t>{'a', 'b', 'c'}));
}

TEST(AppInputsTest, ReadLimitHoldsForFilesWithoutSize) {
  Workspace ws;
  ws.write("thousand", std::string(1000, 't'));
  const std::string thousand = (ws / "thousand").string();
  struct Case {
    std::string path;
    size_t limit;
    std::optional<size_t> size;  // none: refused
  };
  // The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999. /dev/zero never
  // ends, so it shows that the limit holds during the read itself, not only against a reported
  // size.
  const Case cases[] = {
      {thousand, 1000, 1000},
      {thousand, 999, std::nullopt},
      {"/dev/null", 10, 0},
      {"/dev/zero", 5000, std::nullopt},
  };
  for (const Case& c : cases) {
    auto data = ReadWholeFile(c.path, c.limit);
    if (!c.size) {
      ASSERT_FALSE(data) << c.path << " " << c.limit;
      EXPECT_TRUE(Is(data.error(), ErrFileTooLarge));
    } else {
      ASSERT_TRUE(data) << data.error().text();
      EXPECT_EQ(data->size(), *c.size);
    }
  }
}

TEST(AppInputsTest, WriteOutputExclusiveUnlessForced) {
  Workspace ws;
  std::string path = (ws / "out.bin").string();
  const std::vector<uint8_t> first{1, 2, 3}, second{9};
  ASSERT_TRUE(WriteOutput(path, first, false, 0600));
  EXPECT_EQ(permissions(path), 0600u);
  // A refused write leaves the first contents in place, as the next check confirms.
  EXPECT_EQ(WriteOutput(path, second, false, 0600).error().text(),
            path + " already exists; pass -force to overwrite it");
  EXPECT_EQ(morvantile::testing::readBytes(path), first);
  // A forced replacement ends owner-only too, whatever the mode of the file it replaced.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteOutput(path, second, true, 0600));
  EXPECT_EQ(morvantile::testing::readBytes(path), second);
  EXPECT_EQ(permissions(path), 0600u);
  // A missing parent directory fails at open, with the path and the system's message.
  EXPECT_EQ(WriteOutput((ws / "no/dir/x").string(), first, false, 0600).error().text(),
            "open " + (ws / "no/dir/x").string() + ": no such file or directory");
}

// What stands at the output's name decides, with -force, whether it is replaced; a symbolic link
// is never followed, and nothing but the final file is left in the directory.
TEST(AppInputsTest, OutputFileAgainstWhatIsAlreadyThere) {
  struct Case {
    const char* what;
    bool force;
    // "open" entries expect "open <path>: is a directory"; a directory is refused even with force.
    std::string error;  // empty: written; "exists", or the text after the path
  };
  const Case cases[] = {
      {"nothing", false, ""},
      {"nothing", true, ""},
      {"dangling link", false, "exists"},
      {"dangling link", true, ""},
      {"file 0644", false, "exists"},
      {"file 0644", true, ""},
      {"directory", false, "open"},
      {"directory", true, "open"},
  };
  for (const Case& c : cases) {
    Workspace ws;
    const std::string path = (ws / "out.bin").string();
    const std::string target = (ws / "elsewhere").string();
    const std::string what = c.what;
    if (what == "dangling link") {
      // The link points to a name that does not exist, so following it would create `target`,
      // which the check after each case rules out.
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    if (what == "file 0644") {
      ws.write("out.bin", "old");
      ::chmod(path.c_str(), 0644);
    }
    if (what == "directory") std::filesystem::create_directory(path);
    const std::vector<uint8_t> data{4, 5, 6};
    auto st = WriteOutput(path, data, c.force, kOwnerOnly);
    const std::string label = what + (c.force ? " with -force" : "");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << label << ": " << st.error().text();
      struct stat info {};
      // lstat, not stat, so a link left in place would show up as a link, not as the file it
      // points to.
      ASSERT_EQ(::lstat(path.c_str(), &info), 0) << label;
      EXPECT_TRUE(S_ISREG(info.st_mode)) << label;
      EXPECT_EQ(info.st_mode & 07777, 0600u) << label;
      EXPECT_EQ(morvantile::testing::readBytes(path), data) << label;
    } else if (c.error == "exists") {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().text(), path + " already exists; pass -force to overwrite it") << label;
    } else {
      ASSERT_FALSE(st) << label;
      EXPECT_EQ(st.error().text(), "open " + path + ": is a directory") << label;
    }
    EXPECT_FALSE(std::filesystem::exists(target)) << label << ": the link was followed";
    // Exactly one entry is expected, whatever stands at the name (the file, the kept link, or the
    // directory), so a leftover temporary file would raise the count.
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(ws.work())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << label << ": a temporary file was left";
  }
}

// A file that appears after the output was begun is not replaced without -force, and the
// temporary file goes away with an output that was never committed.
TEST(AppInputsTest, OutputFileNeverReplacesWhatAppearedMeanwhile) {
  Workspace ws;
  const std::string path = (ws / "late.bin").string();
  {
    auto out = OutputFile::Create(path, false);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->Write(std::vector<uint8_t>{1}));
    // The target appears after `Create` and before `Commit`, so the commit must refuse and leave
    // "theirs" untouched.
    ws.write("late.bin", "theirs");
    auto st = out->Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), path + " already exists; pass -force to overwrite it");
    EXPECT_EQ(ws.read("late.bin"), "theirs");
  }
  std::string temp;
  {
    // The second output is dropped without `Commit`; its temporary file must disappear with it and
    // the final name must never appear.
    auto out = OutputFile::Create((ws / "never.bin").string(), false);
    ASSERT_TRUE(out);
    temp = out->temporaryPath();
    EXPECT_TRUE(std::filesystem::exists(temp));
  }
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_FALSE(ws.exists("never.bin"));
}

TEST(AppInputsTest, MachinePublicIdentityAndRecipients) {
  Workspace ws;
  ::setenv("MORVANTILE_HOME", ws.home().c_str(), 1);
  ::setenv("MORVANTILE_IDENTITY", "", 1);
  // With only the environment set and nothing written, the lookup fails; it still fails below with
  // only the secret file present.
  EXPECT_EQ(cheminPublicDeLaMachine().error().text(),
            "no public identity file beside the stored one");

  auto id = crypt::GenerateIdentity();
  ASSERT_TRUE(id);
  std::filesystem::create_directories(ws.home());
  auto secret = id->String();
  // The relative path lands in the home folder, as the later comparison with ws.home() shows.
  ws.write("../home/identity.mrvtkey", secret.view());
  EXPECT_EQ(cheminPublicDeLaMachine().error().text(),
            "no public identity file beside the stored one");
  // Blank lines and spaces around the token are accepted.
  ws.write("../home/identity.mrvtpub", "\n  " + id->Public().String() + "\n\n");
  EXPECT_EQ(cheminPublicDeLaMachine().value(), (ws.home() / "identity.mrvtpub").string());

  // A recipient from its token or from a file with white space around it; the default identity.
  EXPECT_TRUE(ResolveRecipient(id->Public().String()).value() == id->Public());
  EXPECT_TRUE(ResolveRecipient(cheminPublicDeLaMachine().value()).value() == id->Public());
  // An empty identity argument falls back to the stored secret identity under MORVANTILE_HOME.
  auto stored = ResolveIdentity("", {});
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_TRUE(stored->Public() == id->Public());
  EXPECT_TRUE(ResolveIdentity(secret.view(), {}).value().Public() == id->Public());
  // A public prefix with a short body is reported as crypt::ErrMalformedIdentity when read from a
  // file.
  ws.write("garbage", "morvantile-public-v1:AAAA");
  EXPECT_TRUE(Is(ResolveRecipient((ws / "garbage").string()).error(), crypt::ErrMalformedIdentity));
  ::unsetenv("MORVANTILE_HOME");
  ::unsetenv("MORVANTILE_IDENTITY");
}

// A signature binds the recipient's fingerprint: the payload of a container signed for A, sealed
// again under a passphrase by someone else, no longer verifies.

TEST(AppInputsTest, CheckSigner) {
  auto a = crypt::GenerateIdentity();
  auto b = crypt::GenerateIdentity();
  ASSERT_TRUE(a && b);
  std::optional<crypt::PublicIdentity> signedByA = a->Public();
  std::string tokenA = a->Public().String(), tokenB = b->Public().String();
  // The second argument asks for a signature; a matching -from token with a signature from that
  // identity passes.
  EXPECT_TRUE(CheckSigner(tokenA, true, signedByA));
  EXPECT_EQ(CheckSigner(tokenB, false, signedByA).error().kind(), &crypt::ErrWrongSigner);
  // A -from token against an unsigned container yields ErrWrongSigner with an explanatory suffix,
  // and its kind matches through `Is`.
  auto unsignedFrom = CheckSigner(tokenA, false, std::nullopt);
  EXPECT_TRUE(Is(unsignedFrom.error(), crypt::ErrWrongSigner));
  EXPECT_EQ(unsignedFrom.error().text(),
            "crypt: container is signed by a different identity: -from was given but this "
            "container is not signed");
  EXPECT_EQ(CheckSigner("", true, std::nullopt).error().text(),
            "this container is not signed, and -require-signature was given");
  // With no -from and no signature required, an unsigned container passes; a signed one passes
  // whatever its signer when only a signature is required.
  EXPECT_TRUE(CheckSigner("", false, std::nullopt));
  EXPECT_TRUE(CheckSigner("", true, signedByA));
}

}  // namespace
}  // namespace morvantile::app
