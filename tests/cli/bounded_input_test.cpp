// Inputs that never end where only a few bytes belong, and the pause that takes one byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/workspace.h"

namespace morvantile::testing {
namespace {

// An identity or a passphrase read from an endless device fails plainly, without exhausting
// memory.
TEST(BoundedInputTest, EndlessSecretsAndIdentitiesFailPlainly) {
  Workspace ws;
  ws.write("notes.txt", "hello\n");
  ws.write("pw", "correct horse battery\n");
  auto keygen = ws.run({"keygen", "-no-passphrase"});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  auto sealed = ws.run(with({"seal", "-in", "notes.txt", "-to-self"}, kCheapKdf));
  ASSERT_EQ(sealed.status, 0) << sealed.err;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"seal", "-in", "notes.txt", "-out", "a.mrvt", "-to", "/dev/zero"},
       "morvantile seal: \"/dev/zero\" is larger than any public identity\n"},
      {{"open", "-in", "notes.txt.mrvt", "-out", "b.txt", "-identity", "/dev/zero"},
       "morvantile open: \"/dev/zero\" is larger than any private identity\n"},
      {with({"seal", "-in", "notes.txt", "-out", "c.mrvt", "-passphrase-file", "/dev/zero"},
            kCheapKdf),
       "morvantile seal: passphrase input exceeds 1 MiB\n"},
      {{"open", "-in", "notes.txt.mrvt", "-out", "d.txt", "-from", "/dev/zero"},
       "morvantile open: -from: \"/dev/zero\" is larger than any public identity\n"},
  };
  for (const Case& c : cases) {
    auto r = ws.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  for (const char* name : {"a.mrvt", "b.txt", "c.mrvt", "d.txt"})
    EXPECT_FALSE(ws.exists(name)) << name;
}

// The closing pause consumes exactly one byte of standard input: the rest is for whoever reads
// next.
TEST(BoundedInputTest, PauseTakesOneByte) {
  Workspace ws;
  ws.write("input", "\nthe rest stays\n");
  auto r = runProgram({"/bin/sh", "-c", "{ \"$0\" -pause version >/dev/null; cat; } < input",
                       binaryPath().string()},
                      {}, {}, ws.work());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the rest stays\n");
}

}  // namespace
}  // namespace morvantile::testing
