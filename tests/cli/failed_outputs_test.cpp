// A command that fails leaves nothing under the output's name, and no temporary file beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/workspace.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

// Seals a 3 MiB file, then makes open and seal fail in four ways; each must exit 1 with the
// expected message start, leave no out.bin and leave no ".morvantile-" temporary name in the work
// directory.
TEST(FailedOutputsTest, NothingAppearsUnderTheFinalName) {
  Workspace ws;
  // 3 << 20 is 3,145,728 bytes of position-dependent values; sealed with -no-compress, the output
  // stays far beyond what ulimit -f 1024 lets a process write.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ws.write("big.bin", big);
  ws.write("pw", "correct horse battery\n");
  ws.write("wrong", "not the passphrase\n");
  auto sealed = ws.run(
      with({"seal", "-in", "big.bin", "-out", "big.mrvt", "-no-compress", "-passphrase-file", "pw"},
           kCheapKdf));
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  const std::string whole = ws.read("big.mrvt");
  // Dropping the last 100 bytes makes the container end early; only the message up to "crypt: " is
  // fixed.
  ws.write("cut.mrvt", whole.substr(0, whole.size() - 100));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;  // the start of the message
  };
  const Case cases[] = {
      {"truncated container",
       {"open", "-in", "cut.mrvt", "-out", "out.bin", "-passphrase-file", "pw"},
       "morvantile open: crypt: "},
      {"wrong passphrase",
       {"open", "-in", "big.mrvt", "-out", "out.bin", "-passphrase-file", "wrong"},
       "morvantile open: crypt: authentication failed"},
      {"file size limit on open",
       {"/bin/sh", "-c",
        "ulimit -f 1024; exec \"$0\" open -in big.mrvt -out out.bin -passphrase-file pw",
        binaryPath().string()},
       "morvantile open: write "},
      {"file size limit on seal",
       {"/bin/sh", "-c",
        "ulimit -f 1024; exec \"$0\" seal -in big.bin -out out.bin -no-compress -passphrase-file "
        "pw "
        "-kdf-time 1 -kdf-memory 64 -kdf-lanes 1",
        binaryPath().string()},
       "morvantile seal: write out.bin: file too large"},
  };
  for (const Case& c : cases) {
    // Shell cases run /bin/sh in the work directory; it sets the size limit and then execs the
    // program, passed as $0, with the quoted arguments.
    ProcessResult r =
        c.args[0] == "/bin/sh" ? runProgram(c.args, {}, {}, ws.work()) : ws.run(c.args);
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what << ": " << r.err;
    // Both size-limit cases must also name the cause, whatever comes before it.
    if (std::string(c.what).starts_with("file size")) {
      EXPECT_NE(r.err.find("file too large"), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_FALSE(ws.exists("out.bin")) << c.what;
    for (const auto& e : fs::directory_iterator(ws.work())) {
      EXPECT_EQ(e.path().filename().string().find(".morvantile-"), std::string::npos)
          << c.what << ": " << e.path().filename();
    }
  }
}

}  // namespace
}  // namespace morvantile::testing
