// The shell command on a desktop: the real program registers the file type, the desktop
// entry and the icon in a private data directory, and the freedesktop.org tools (xdg-mime,
// shared-mime-info, desktop-file-utils) read them back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/freedesktop.h"
#include "desktop/desktop_support.h"

namespace morvantile::testing {
namespace {

namespace fs = std::filesystem;

// A user's desktop in miniature: data and configuration directories of its own, no system
// data directories (so an installed package cannot answer for the program), and a working
// directory for the containers.
class Desktop {
 public:
  // Data, config and an empty system directory, plus the working directory, all inside one TempDir
  // that goes away with the Desktop.
  Desktop() {
    fs::create_directories(data());
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "system");
    fs::create_directories(work());
  }

  fs::path data() const { return dir_ / "data"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path root() const { return dir_.path(); }

  // Points the XDG directories at the miniature desktop, empties the variables that name the
  // desktop session, and gives the program its own MORVANTILE_HOME.
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + data().string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_DATA_DIRS=" + (dir_ / "system").string(),
            "XDG_CURRENT_DESKTOP=",
            "DESKTOP_SESSION=",
            "MORVANTILE_HOME=" + (dir_ / "store").string()};
  }

  // Runs the program under test, or another copy of it, with env() plus any extra entries, in the
  // working directory.
  ProcessResult run(std::vector<std::string> args, std::vector<std::string> more = {},
                    const fs::path& program = binaryPath()) const {
    args.insert(args.begin(), program.string());
    std::vector<std::string> all = env();
    all.insert(all.end(), more.begin(), more.end());
    return runProgram(args, {}, all, work());
  }

  // Runs a freedesktop.org tool in the same environment. If the tool is missing, toolPath has
  // already failed the test and an empty result comes back.
  ProcessResult tool(const std::string& name, const std::string& package,
                     std::vector<std::string> args) const {
    std::string path = toolPath(name, package);
    if (path.empty()) return {};
    args.insert(args.begin(), path);
    return runProgram(args, {}, env(), work());
  }

  // The MIME type that xdg-mime reports for the file, with a trailing newline.
  std::string filetype(const fs::path& file) const {
    return tool("xdg-mime", "xdg-utils", {"query", "filetype", file.string()}).out;
  }

  // A real container, sealed by the program under a passphrase.
  fs::path seal(const std::string& name) const {
    writeBytes(work() / name, {'h', 'e', 'l', 'l', 'o', '\n'});
    // The low KDF settings keep sealing fast; the passphrase reaches the program through the
    // variable P.
    auto sealed = run({"seal", "-in", name, "-out", name + ".mrvt", "-passphrase-env", "P",
                       "-kdf-time", "1", "-kdf-memory", "8192", "-kdf-lanes", "1"},
                      {"P=correct horse battery"});
    EXPECT_EQ(sealed.status, 0) << sealed.err;
    return work() / (name + ".mrvt");
  }

 private:
  TempDir dir_;
};

// A path under the data directory, as a string in the form the program prints it.
std::string at(const fs::path& data, std::string_view rel) {
  return (data / rel).string();
}

// How the data directory looks before the program touches it.
struct StartingState {
  std::string name;
  std::function<void(const Desktop&)> prepare;
};

// Lets gtest show the case's name instead of its bytes.
void PrintTo(const StartingState& s, std::ostream* os) {
  *os << s.name;
}

// Another program's file type, desktop entry and icon, with caches built by the real tools.
void livedIn(const Desktop& d) {
  fs::create_directories(d.data() / "mime/packages");
  fs::create_directories(d.data() / "applications");
  fs::create_directories(d.data() / "icons/hicolor/48x48/apps");
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
      "  <mime-type type=\"application/x-other\"><glob pattern=\"*.oth\"/></mime-type>\n"
      "</mime-info>\n";
  writeBytes(d.data() / "mime/packages/other.xml", {xml.begin(), xml.end()});
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Other\nExec=other %f\n"
      "MimeType=application/x-other;\n";
  writeBytes(d.data() / "applications/other.desktop", {entry.begin(), entry.end()});
  writeBytes(d.data() / "icons/hicolor/48x48/apps/other.png", {1, 2, 3});
  // With caches built by the real tools, register and unregister must work alongside them and
  // leave the other program's files in place.
  EXPECT_EQ(d.tool("update-mime-database", "shared-mime-info", {at(d.data(), "mime")}).status, 0);
  EXPECT_EQ(d.tool("update-desktop-database", "desktop-file-utils", {at(d.data(), "applications")})
                .status,
            0);
}

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

class ShellRoundTripTest : public ::testing::TestWithParam<StartingState> {};

TEST_P(ShellRoundTripTest, RegisterIsSeenByTheDesktopAndUnregisterUndoesIt) {
  Desktop d;
  GetParam().prepare(d);
  // The data directory's listing before registration; unregister must bring it back exactly.
  const auto before = treeListing(d.data());
  const fs::path container = d.seal("note.txt");
  fs::copy_file(container, d.work() / "renamed");  // found by its magic bytes alone

  auto reg = d.run({"shell", "register"});
  ASSERT_EQ(reg.status, 0) << reg.err;
  EXPECT_EQ(reg.err, "");
  for (std::string_view rel :
       {cli::desktop::kMimePackagePath, cli::desktop::kDesktopEntryPath, cli::desktop::kIconPath}) {
    // Each written file is reported as "Wrote <path> (" followed by more text.
    EXPECT_TRUE(contains(reg.out, "Wrote " + at(d.data(), rel) + " (")) << reg.out;
  }
  EXPECT_TRUE(contains(reg.out, "Ran update-mime-database " + at(d.data(), "mime") + "\n"));
  EXPECT_TRUE(
      contains(reg.out, "Ran update-desktop-database " + at(d.data(), "applications") + "\n"));
  EXPECT_EQ(readText(d.data() / cli::desktop::kMimePackagePath),
            readText(sourceDir() / "data/morvantile.xml"));
  EXPECT_EQ(readText(d.data() / cli::desktop::kIconPath),
            readText(sourceDir() / "data/morvantile.svg"));
  const std::string entry = readText(d.data() / cli::desktop::kDesktopEntryPath);
  // The entry runs the program by its full path, quoted as execArgument quotes it, and passes the
  // file as %f.
  EXPECT_TRUE(contains(
      entry, "\nExec=" + cli::desktop::execArgument(binaryPath().string()) + " -pause gui %f\n"))
      << entry;
  EXPECT_TRUE(contains(entry, "\nMimeType=application/x-morvantile;\n"));
  // desktop-file-validate prints nothing for a valid entry.
  auto valid = d.tool("desktop-file-validate", "desktop-file-utils",
                      {at(d.data(), cli::desktop::kDesktopEntryPath)});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out, "");

  EXPECT_EQ(d.filetype(container), "application/x-morvantile\n");
  EXPECT_EQ(d.filetype(d.work() / "renamed"), "application/x-morvantile\n");
  // morvantile.desktop becomes the default handler for the type.
  EXPECT_EQ(d.tool("xdg-mime", "xdg-utils", {"query", "default", "application/x-morvantile"}).out,
            "morvantile.desktop\n");

  // status reports each of the three files, the MIME database, and the default application.
  auto status = d.run({"shell", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(contains(status.out, "File type application/x-morvantile (.mrvt): registered in " +
                                       at(d.data(), cli::desktop::kMimePackagePath) + "\n"))
      << status.out;
  EXPECT_TRUE(contains(status.out, "Desktop entry: registered in " +
                                       at(d.data(), cli::desktop::kDesktopEntryPath) + "\n"));
  EXPECT_TRUE(
      contains(status.out, "Icon: registered in " + at(d.data(), cli::desktop::kIconPath) + "\n"));
  EXPECT_TRUE(contains(
      status.out, "MIME database " + at(d.data(), "mime") + ": knows application/x-morvantile\n"));
  EXPECT_TRUE(contains(status.out, ": opens application/x-morvantile with morvantile.desktop\n"));

  // A second registration changes nothing.
  const auto registered = treeListing(d.data());
  auto again = d.run({"shell", "register"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "Up to date " + at(d.data(), cli::desktop::kMimePackagePath)));
  // treeListing compares names only; the repeat must neither add nor remove a file.
  EXPECT_EQ(treeListing(d.data()), registered);
  EXPECT_EQ(d.filetype(container), "application/x-morvantile\n");

  auto unreg = d.run({"shell", "unregister"});
  ASSERT_EQ(unreg.status, 0) << unreg.err;
  for (std::string_view rel :
       {cli::desktop::kMimePackagePath, cli::desktop::kDesktopEntryPath, cli::desktop::kIconPath}) {
    EXPECT_TRUE(contains(unreg.out, "Removed " + at(d.data(), rel) + " (")) << unreg.out;
  }
  // Unregister must leave the same set of names as before registration: none for "empty", and the
  // other program's files and caches for "livedIn".
  EXPECT_EQ(treeListing(d.data()), before);
  // After unregistering, the content match no longer yields the type.
  EXPECT_NE(d.filetype(d.work() / "renamed"), "application/x-morvantile\n");

  auto after = d.run({"shell", "status"});
  EXPECT_TRUE(
      contains(after.out, "File type application/x-morvantile (.mrvt): not registered (would be " +
                              at(d.data(), cli::desktop::kMimePackagePath) + ")\n"))
      << after.out;
  // A second unregister still succeeds and says there is nothing to remove.
  auto twice = d.run({"shell", "unregister"});
  EXPECT_EQ(twice.status, 0);
  EXPECT_EQ(twice.out,
            "Nothing to remove: no Morvantile desktop files under " + d.data().string() + "\n");
}

// Each round trip runs once on an empty data directory and once on a directory another program
// already uses.
INSTANTIATE_TEST_SUITE_P(Table, ShellRoundTripTest,
                         ::testing::Values(StartingState{"empty", [](const Desktop&) {}},
                                           StartingState{"livedIn", livedIn}),
                         caseName<StartingState>);

TEST(ShellTest, WithoutTheCacheToolsFilesAreWrittenAndRemoved) {
  Desktop d;
  // An empty directory is the whole PATH, so neither cache tool can be found.
  const fs::path noTools = d.root() / "bin";
  fs::create_directories(noTools);
  const std::vector<std::string> path = {"PATH=" + noTools.string()};

  auto reg = d.run({"shell", "register"}, path);
  ASSERT_EQ(reg.status, 0) << reg.err;
  // Missing cache tools are warnings on stderr, not failures.
  EXPECT_TRUE(contains(reg.err, "update-mime-database is not installed; "));
  EXPECT_TRUE(contains(reg.err, "update-desktop-database is not installed; "));
  EXPECT_TRUE(fs::exists(d.data() / cli::desktop::kMimePackagePath));
  // Without update-mime-database, no cache is built.
  EXPECT_FALSE(fs::exists(d.data() / "mime/mime.cache"));

  auto unreg = d.run({"shell", "unregister"}, path);
  ASSERT_EQ(unreg.status, 0) << unreg.err;
  // Unregister leaves the data directory empty, so register created nothing that unregister does
  // not remove.
  EXPECT_EQ(treeListing(d.data()), std::vector<std::string>{});
}

struct NoDataCase {
  std::string name;
  // Prepares the case under the test's root and returns the extra environment entries.
  std::function<std::vector<std::string>(const fs::path& root)> setup;
  // The data directory that is refused.
  std::string dir;
  // The end of the expected error message, after the directory.
  std::string reason;
};

void PrintTo(const NoDataCase& c, std::ostream* os) {
  *os << c.name;
}

class ShellNoDataTest : public ::testing::TestWithParam<NoDataCase> {};

TEST_P(ShellNoDataTest, RegisterAndUnregisterFailClearly) {
  const NoDataCase& c = GetParam();
  // Root can write into a directory without write permission, so this case cannot fail when run as
  // root.
  if (c.name == "readOnly" && geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  Desktop d;
  const auto env = c.setup(d.root());
  // The listing covers the whole test root, so neither command may create anything anywhere in it.
  const auto before = treeListing(d.root());
  const std::string dir = (d.root() / c.dir).string();
  for (std::string word : {"register", "unregister"}) {
    auto r = d.run({"shell", word}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A read-only directory is reported as "desktop data directory <dir>...", every other case as
    // "no desktop data directory: <dir>...".
    EXPECT_EQ(r.err, "morvantile shell: " +
                         (c.name == "readOnly" ? "desktop data directory " + dir + c.reason
                                               : "no desktop data directory: " + dir + c.reason) +
                         "\n");
  }
  EXPECT_EQ(treeListing(d.root()), before);
}

// Appended to every reason except readOnly's.
const std::string kHint = " (set XDG_DATA_HOME to a writable directory)";

INSTANTIATE_TEST_SUITE_P(
    Table, ShellNoDataTest,
    ::testing::Values(
        NoDataCase{"missing",
                   [](const fs::path& root) {
                     // XDG_DATA_HOME names a path that does not exist.
                     return std::vector<std::string>{"XDG_DATA_HOME=" + (root / "absent").string()};
                   },
                   "absent", ": no such file or directory" + kHint},
        NoDataCase{"plainFile",
                   [](const fs::path& root) {
                     writeBytes(root / "plain", {'x'});
                     return std::vector<std::string>{"XDG_DATA_HOME=" + (root / "plain").string()};
                   },
                   "plain", " is not a directory" + kHint},
        // A relative XDG_DATA_HOME does not count; the default under HOME is used instead.
        NoDataCase{"relativeFallsBackToHome",
                   [](const fs::path& root) {
                     // HOME exists but has no .local/share, so the fallback directory is missing
                     // too.
                     fs::create_directories(root / "home");
                     return std::vector<std::string>{"XDG_DATA_HOME=relative/share",
                                                     "HOME=" + (root / "home").string()};
                   },
                   "home/.local/share", ": no such file or directory" + kHint},
        NoDataCase{"readOnly",
                   [](const fs::path& root) {
                     fs::create_directories(root / "locked");
                     // The owner can list the directory but not write to it.
                     fs::permissions(root / "locked",
                                     fs::perms::owner_read | fs::perms::owner_exec);
                     return std::vector<std::string>{"XDG_DATA_HOME=" + (root / "locked").string()};
                   },
                   "locked", " is not writable: permission denied"}),
    caseName<NoDataCase>);

TEST(ShellTest, EntryForAProgramInAnAwkwardPlace) {
  Desktop d;
  // The directory name holds a space, $, %, double quotes and a backslash, each of which needs
  // quoting or escaping in an Exec line.
  const fs::path dir = d.root() / "My Apps $HOME 100% \"quoted\" back\\slash";
  fs::create_directories(dir);
  fs::copy_file(binaryPath(), dir / "morvantile");

  auto reg = d.run({"shell", "register"}, {}, dir / "morvantile");
  ASSERT_EQ(reg.status, 0) << reg.err;
  const std::string entry = readText(d.data() / cli::desktop::kDesktopEntryPath);
  // Expected form: the whole path in double quotes, $ and " each preceded by two backslashes, %
  // doubled, and the backslash written as four; in the C++ source, each of those backslashes is
  // escaped again.
  const std::string quoted =
      "\"" + d.root().string() +
      "/My Apps \\\\$HOME 100%% \\\\\"quoted\\\\\" back\\\\\\\\slash/morvantile\"";
  EXPECT_TRUE(contains(entry, "\nExec=" + quoted + " -pause gui %f\n")) << entry;
  auto valid = d.tool("desktop-file-validate", "desktop-file-utils",
                      {at(d.data(), cli::desktop::kDesktopEntryPath)});
  EXPECT_EQ(valid.status, 0) << valid.out << valid.err;

  // Status compares with what this copy of the program would write.
  auto status = d.run({"shell", "status"});
  // status runs the usual binary, so the entry written for the moved copy differs from what status
  // would write, and status asks for a renewal.
  EXPECT_TRUE(contains(status.out, "Desktop entry: registered in " +
                                       at(d.data(), cli::desktop::kDesktopEntryPath) +
                                       ", but not as this program writes it; run 'morvantile "
                                       "shell register' to renew it\n"))
      << status.out;
}

TEST(ExecArgumentTest, QuotesOnlyWhatNeedsIt) {
  // Plain paths stay bare and % is only doubled. A space, $, backslash, single or double quote, or
  // backtick puts the path in double quotes, where $, ", ` and backslash each gain two
  // backslashes, a backslash thus becoming four.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/morvantile", "/usr/bin/morvantile"},
      {"/opt/My Apps/morvantile", R"("/opt/My Apps/morvantile")"},
      {"/opt/a$b/m", R"("/opt/a\\$b/m")"},
      {"/opt/100%/m", "/opt/100%%/m"},
      {R"(/opt/back\slash/m)", R"("/opt/back\\\\slash/m")"},
      {"/opt/it's/m", R"("/opt/it's/m")"},
      {R"(/opt/say "hi"/m)", R"("/opt/say \\"hi\\"/m")"},
      {"/opt/tick`/m", R"("/opt/tick\\`/m")"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(cli::desktop::execArgument(arg), want) << arg;
}

TEST(ExecArgumentTest, RefusesPathsAnEntryCannotHold) {
  // A relative path, a path with a newline, and a path with a byte that is not valid UTF-8 each
  // fail with an error saying the path cannot go into a desktop entry.
  for (std::string path : {"relative/morvantile", "/opt/line\nbreak/morvantile", "/opt/\xff/m"}) {
    auto entry = cli::desktop::DesktopEntry(path);
    ASSERT_FALSE(entry) << path;
    EXPECT_TRUE(contains(entry.error().text(), "cannot go into a desktop entry"));
  }
}

}  // namespace
}  // namespace morvantile::testing
