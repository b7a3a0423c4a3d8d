/*
 * Registers the sealed-container file type, a desktop entry and an icon under the user's data
 * directory, and can remove them again or report on them. Register writes each of the three files
 * only when its content differs, through a temporary file and a rename, and then runs
 * update-mime-database and update-desktop-database when they are installed. It snapshots the paths
 * those steps may create before and after, and saves the difference, merged with any earlier
 * record, in the record file. Unregister removes the three files, refreshes the caches, then
 * deletes recorded entries deepest first, skipping non-empty directories and caches still in use.
 * Report compares the files on disk with what Register would write and inspects the generated
 * caches.
 */
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "cli/desktop_files.h"
#include "cli/freedesktop.h"
#include "common/oserror.h"
#include "common/text.h"
#include "tools/locate.h"
#include "tools/process.h"

namespace morvantile::cli::desktop {
namespace fs = std::filesystem;
namespace {

// Paths relative to the data directory; directories end in "/".
using PathSet = std::set<std::string>;

// The three files registering writes. They are left out of the record because Unregister removes
// them by name.
constexpr std::string_view kFiles[] = {kMimePackagePath, kDesktopEntryPath, kIconPath};

// Prefers a non-empty $HOME and falls back to the password entry for the real user ID. Returns
// nullopt when neither gives a non-empty directory.
std::optional<std::string> homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  // A fixed 16384-byte buffer. If the entry does not fit, getpwuid_r fails and the result is
  // nullopt.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// A missing or unreadable file reads as empty, so it compares unequal to any non-empty expected
// content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// symlink_status makes a dangling symlink count as present. An error from the status call reports
// the path as absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// False on any error, so a directory that cannot be read is kept.
bool isEmptyDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec;
}

Status makeDirectories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(Error::plain(fmt::format("create directory {}: {}", dir.string(), ec.message())));
  return {};
}

// Replaces `path` by a file holding `text`, through a temporary file beside it, so that a
// reader sees either the old or the new content.
Status writeFile(const fs::path& path, std::string_view text) {
  // mkstemp replaces the six X's with a unique suffix and creates the file beside the target. The
  // rename therefore stays on one filesystem.
  std::string temporary = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return fail(pathError("create", temporary, errno));
  Status written;
  size_t done = 0;
  // write may store fewer bytes than asked, so this loops until all are written, and retries on
  // EINTR.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      written = fail(pathError("write", temporary, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // mkstemp creates the file with mode 0600, so it is widened to 0644 before it replaces the
  // target.
  if (written && fchmod(fd, 0644) != 0) written = fail(pathError("chmod", temporary, errno));
  // close always runs, but its error is reported only when nothing failed before it.
  if (::close(fd) != 0 && written) written = fail(pathError("close", temporary, errno));
  if (written && std::rename(temporary.c_str(), path.c_str()) != 0) {
    written = fail(pathError("rename", path.string(), errno));
  }
  // On any failure the temporary file is deleted and the target keeps its old content.
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// Adds `rel` (a directory below the data directory, ending in "/") and everything below it.
void listTree(const fs::path& home, const std::string& rel, PathSet& into) {
  std::error_code ec;
  const fs::path root = home / rel;
  // A missing root, or a symlink in place of one, adds nothing.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  into.insert(rel);
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Entries are stored relative to the data directory. For example, "mime/" plus
    // "packages/x.xml" gives "mime/packages/x.xml".
    std::string name = rel + it->path().lexically_relative(root).string();
    // Only real directories get the trailing "/". A symlink to a directory is kept as a file
    // entry. Iteration stops at the first error.
    if (it->is_directory(ec) && !it->is_symlink(ec)) name += "/";
    into.insert(std::move(name));
  }
}

// What exists, among the paths registering may create: the MIME and desktop-entry trees, which
// the cache tools write into, and the directories above the icon and the record.
PathSet snapshot(const fs::path& home) {
  PathSet paths;
  // Whole trees are listed because the cache tools write their generated files there.
  listTree(home, "mime/", paths);
  listTree(home, "applications/", paths);
  for (std::string_view file : {kIconPath, kRecordPath}) {
    // Each prefix ending in "/" is a directory. kIconPath yields "icons/", "icons/hicolor/",
    // "icons/hicolor/scalable/" and "icons/hicolor/scalable/apps/", and kRecordPath yields
    // "morvantile/".
    for (size_t slash = file.find('/'); slash != std::string_view::npos;
         slash = file.find('/', slash + 1)) {
      std::string dir(file.substr(0, slash + 1));
      if (present(home / dir)) paths.insert(dir);
    }
  }
  return paths;
}

// A missing record reads as an empty set. Comment lines starting with "#" are skipped.
PathSet readRecord(const fs::path& home) {
  PathSet paths;
  std::istringstream in(readFile(home / kRecordPath));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    // Only relative paths without ".." elements name something registering created.
    if (line.front() == '/' || line == ".." || line.starts_with("../") ||
        line.find("/../") != std::string::npos || line.ends_with("/..")) {
      continue;
    }
    paths.insert(line);
  }
  return paths;
}

Status writeRecord(const fs::path& home, const PathSet& paths) {
  // The header lines start with "#", so readRecord ignores them.
  std::string text =
      "# Directories and caches that \"morvantile shell register\" created here, which\n"
      "# \"morvantile shell unregister\" removes again once nothing else uses them.\n";
  // The set is ordered, so the record lists paths sorted.
  for (const std::string& path : paths) text += path + "\n";
  return writeFile(home / kRecordPath, text);
}

// Runs a cache tool when it is installed. Returns whether it ran; a failure is an error.
Result<bool> runTool(std::string_view name, const fs::path& dir, Writer& out, Writer& err,
                     std::string_view missing) {
  auto found = tools::Locate(name, {}, {});
  // A missing tool is only a notice on err and does not count as a failure. The result is then
  // false.
  if (!found) {
    print(err, "{} is not installed; {}\n", name, missing);
    return false;
  }
  tools::Command command;
  command.path = *found;
  // -q keeps update-desktop-database quiet on success.
  if (name == "update-desktop-database") command.args.push_back("-q");
  command.args.push_back(dir.string());
  // stdout is captured so that it can serve as the failure detail when stderr is empty.
  command.pipeStdout = true;
  auto output = tools::run(tools::CancelToken(), command);
  if (!output) {
    return fail(Error::wrap(fmt::format("running {}", name), output.error()));
  }
  if (!output->exit.success()) {
    // Stderr is preferred as the detail, else stdout, trimmed. The detail is appended after ": "
    // only when it is non-empty.
    std::string detail(trimSpace(output->err.empty() ? output->out : output->err));
    return fail(
        Error::plain(fmt::format("{} {}: {}{}{}", name, dir.string(), output->exit.error().text(),
                                 detail.empty() ? "" : ": ", detail)));
  }
  print(out, "Ran {} {}\n", name, dir.string());
  return true;
}

// Each tool runs only when its directory exists. The first failure is kept, and the second tool
// still runs.
Status updateCaches(const fs::path& home, Writer& out, Writer& err) {
  Status result;
  if (present(home / "mime")) {
    auto ran = runTool("update-mime-database", home / "mime", out, err,
                       "the file type takes effect when the MIME database is next rebuilt");
    if (!ran) result = fail(ran.error());
  }
  if (present(home / "applications")) {
    auto ran = runTool("update-desktop-database", home / "applications", out, err,
                       "the desktop reads the entry when it next scans its applications");
    if (!ran && result) result = fail(ran.error());
  }
  return result;
}

// Whether a cache under `rel` still serves something once our files are gone.
bool cacheInUse(const fs::path& home, std::string_view rel) {
  std::error_code ec;
  // A MIME cache is still in use while any package file remains in mime/packages.
  if (rel.starts_with("mime/")) {
    return fs::is_directory(home / "mime/packages", ec) &&
           !fs::is_empty(home / "mime/packages", ec);
  }
  // An applications cache is still in use while any .desktop file remains anywhere below
  // applications.
  if (rel.starts_with("applications/")) {
    for (auto it = fs::recursive_directory_iterator(
             home / "applications", fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".desktop") return true;
    }
    return false;
  }
  // Any other recorded file counts as in use, so Unregister never deletes it.
  return true;
}

// Any path other than the first two, including kIconPath, is described as the icon.
std::string_view describe(std::string_view rel) {
  if (rel == kMimePackagePath) return "file type application/x-morvantile for .mrvt files";
  if (rel == kDesktopEntryPath) return "desktop entry: opens them with the browser interface";
  return "icon";
}

// The TryExec value: a desktop-entry string.
std::string stringValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again. For example, "%" becomes "%%" once rather than looping.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

Result<fs::path> DataHome(bool writable) {
  fs::path home;
  // A relative XDG_DATA_HOME is ignored, just like an unset one.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    home = cleanPath(xdg);
  } else {
    auto user = homeDirectory();
    if (!user) {
      return fail(
          Error::plain("no desktop data directory: XDG_DATA_HOME is not set and your home "
                       "directory is unknown"));
    }
    home = cleanPath(*user + "/.local/share");
  }
  // Without `writable`, the path is returned without checking that it exists.
  if (!writable) return home;
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) {
    const int err = errno;
    return fail(Error::plain(
        fmt::format("no desktop data directory: {}: {} (set XDG_DATA_HOME to a writable directory)",
                    home.string(), errnoText(err))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return fail(
        Error::plain(fmt::format("no desktop data directory: {} is not a directory (set "
                                 "XDG_DATA_HOME to a writable directory)",
                                 home.string())));
  }
  // Creating entries needs both write and search permission. access checks them for the real user
  // ID.
  if (::access(home.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    return fail(Error::plain(fmt::format("desktop data directory {} is not writable: {}",
                                         home.string(), errnoText(err))));
  }
  return home;
}

Result<std::string> ProgramPath() {
  std::error_code ec;
  // On Linux, /proc/self/exe is a symlink to the running executable.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::plain(fmt::format("locating this program: {}", ec.message())));
  return self.string();
}

std::string execArgument(std::string_view arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  // An empty argument is quoted as "" so that it still counts as an argument.
  if (arg.empty() || arg.find_first_of(reserved) != std::string_view::npos) {
    quoted += '"';
    for (char c : arg) {
      // Inside the double quotes these four characters get a backslash. For example, a$b becomes
      // "a\$b".
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // "%" is doubled because Exec field codes start with "%". stringValue then doubles every
  // backslash, so "a\$b" ends as "a\\$b".
  return stringValue(replaceAll(std::move(quoted), "%", "%%"));
}

Result<std::string> DesktopEntry(std::string_view program) {
  // The path must be absolute, and each UTF-8 code point must be valid and neither a C0 control
  // character nor DEL.
  bool fits = program.starts_with('/');
  for (std::string_view rest = program; fits && !rest.empty();) {
    Rune r = decodeRune(rest);
    fits = r.valid && r.value >= 0x20 && r.value != 0x7f;
    rest.remove_prefix(r.width);
  }
  if (!fits) {
    return fail(Error::plain(
        fmt::format("the program's path {} cannot go into a desktop entry", quote(program))));
  }
  // TryExec receives the path with only string escapes, while Exec receives the quoted argument
  // form.
  std::string entry(kDesktopEntryTemplate);
  entry = replaceAll(std::move(entry), "@MORVANTILE_TRYEXEC@", stringValue(program));
  return replaceAll(std::move(entry), "@MORVANTILE_EXEC@", execArgument(program));
}

Status Register(const fs::path& home, std::string_view program, Writer& out, Writer& err) {
  // The entry is built first, so an unusable path fails before anything is written.
  auto entry = DesktopEntry(program);
  if (!entry) return fail(entry.error());
  const std::pair<std::string_view, std::string_view> files[] = {
      {kMimePackagePath, kMimePackage}, {kDesktopEntryPath, *entry}, {kIconPath, kIcon}};

  // The snapshot is taken before writing, so that directories and caches appearing afterwards can
  // be attributed to this run.
  const PathSet before = snapshot(home);
  for (const auto& [rel, text] : files) {
    const fs::path path = home / rel;
    // Files whose content already matches are not rewritten.
    if (readFile(path) == text) {
      print(out, "Up to date {} ({})\n", path.string(), describe(rel));
      continue;
    }
    // A failed write returns at once. Files written earlier stay, and the record is not updated.
    if (auto st = makeDirectories(path.parent_path()); !st) return st;
    if (auto st = writeFile(path, text); !st) return st;
    print(out, "Wrote {} ({})\n", path.string(), describe(rel));
  }
  // Cache failures are held back until the record is written, so created directories are noted
  // even when a tool fails.
  Status caches = updateCaches(home, out, err);

  // Note what exists now and did not before, keeping what an earlier run noted.
  if (auto st = makeDirectories((home / kRecordPath).parent_path()); !st) return st;
  // The earlier record is merged in, because paths it noted now appear in `before` and would
  // otherwise be forgotten.
  PathSet record = readRecord(home);
  for (const std::string& path : snapshot(home)) {
    if (before.contains(path) || path == kRecordPath) continue;
    if (std::find(std::begin(kFiles), std::end(kFiles), path) != std::end(kFiles)) continue;
    record.insert(path);
  }
  if (auto st = writeRecord(home, record); !st) return st;
  if (!caches) return caches;
  print(out, "Double-clicking a .mrvt file now opens the Morvantile interface.\n");
  print(out, "Undo with: morvantile shell unregister\n");
  return {};
}

Status Unregister(const fs::path& home, Writer& out, Writer& err) {
  bool removedAny = false;
  // A removal failure returns before the caches or the record are touched.
  for (std::string_view rel : kFiles) {
    const fs::path path = home / rel;
    if (!present(path)) continue;
    std::error_code ec;
    // fs::remove returns false when nothing was removed, which counts as a failure here as well.
    if (!fs::remove(path, ec) || ec) {
      return fail(Error::plain(fmt::format("remove {}: {}", path.string(), ec.message())));
    }
    print(out, "Removed {} ({})\n", path.string(), describe(rel));
    removedAny = true;
  }
  const bool recorded = present(home / kRecordPath);
  if (!removedAny && !recorded) {
    print(out, "Nothing to remove: no Morvantile desktop files under {}\n", home.string());
    return {};
  }
  // The caches are rebuilt only when a file went away, and before the cleanup below, so cacheInUse
  // sees the state after removal.
  Status caches = removedAny ? updateCaches(home, out, err) : Status{};

  PathSet record = readRecord(home);
  std::error_code ec;
  // The record goes first, so that its own directory can be empty when it is reached. A failure
  // here leaves every recorded entry in place.
  fs::remove(home / kRecordPath, ec);
  if (ec)
    return fail(
        Error::plain(fmt::format("remove {}: {}", (home / kRecordPath).string(), ec.message())));
  // Deepest first: a directory's contents sort after it.
  size_t taken = 0;
  // Reverse sorted order puts children before parents. For example, "icons/hicolor/scalable/apps/"
  // is handled before "icons/hicolor/".
  for (auto it = record.rbegin(); it != record.rend(); ++it) {
    const std::string& rel = *it;
    const fs::path path = home / rel;
    if (rel.ends_with('/')) {
      // A directory is removed only when empty, so anything another program placed in it keeps it.
      if (!isEmptyDirectory(path)) continue;
    } else if (!present(path) || cacheInUse(home, rel)) {
      continue;
    }
    // Removal failures are skipped silently and do not count toward `taken`.
    if (fs::remove(path, ec) && !ec) ++taken;
  }
  if (taken > 0) {
    print(out, "Removed {} {} that registering had created under {}\n", taken,
          taken == 1 ? "directory or cache" : "directories and caches", home.string());
  }
  // The cache status is returned last, so a tool failure is reported after the cleanup has run.
  return caches;
}

Status Report(const fs::path& home, std::string_view program, Writer& out) {
  // An unusable program path is not an error here. The entry is then compared with empty text.
  auto entry = DesktopEntry(program);
  const std::pair<std::string_view, std::string> files[] = {
      {kMimePackagePath, std::string(kMimePackage)},
      {kDesktopEntryPath, entry ? *entry : std::string()},
      {kIconPath, std::string(kIcon)}};
  // Matches `files` by index.
  const std::string_view names[] = {"File type application/x-morvantile (.mrvt)", "Desktop entry",
                                    "Icon"};
  bool any = false;
  for (size_t i = 0; i < std::size(files); ++i) {
    const fs::path path = home / files[i].first;
    if (!present(path)) {
      print(out, "{}: not registered (would be {})\n", names[i], path.string());
      continue;
    }
    any = true;
    // The comparison is byte for byte against what Register would write.
    if (readFile(path) == files[i].second) {
      print(out, "{}: registered in {}\n", names[i], path.string());
    } else {
      print(out,
            "{}: registered in {}, but not as this program writes it; "
            "run 'morvantile shell register' to renew it\n",
            names[i], path.string());
    }
  }
  if (any) {
    // update-mime-database writes one XML file per known type under the media-type directory, so
    // its presence shows the type is in the database.
    const bool known = present(home / "mime/application/x-morvantile.xml");
    print(out, "MIME database {}: {}\n", (home / "mime").string(),
          known ? "knows application/x-morvantile" : "does not know application/x-morvantile");
    std::istringstream cache(readFile(home / "applications/mimeinfo.cache"));
    bool listed = false;
    // A mimeinfo.cache line for the type must mention the desktop id for the entry to count as
    // listed.
    for (std::string line; std::getline(cache, line);) {
      if (line.starts_with(std::string(kMimeType) + "=") &&
          line.find(kDesktopId) != std::string::npos) {
        listed = true;
      }
    }
    print(out, "Desktop entry cache {}: {}\n", (home / "applications/mimeinfo.cache").string(),
          listed ? "opens application/x-morvantile with morvantile.desktop"
                 : "does not list morvantile.desktop");
  } else {
    print(out, "Register with: morvantile shell register\n");
  }
  // A package installs the same files for every user.
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  // Without a non-empty XDG_DATA_DIRS, the conventional system directories are searched.
  std::istringstream system(dirs != nullptr && dirs[0] != '\0' ? dirs
                                                               : "/usr/local/share:/usr/share");
  for (std::string dir; std::getline(system, dir, ':');) {
    // Relative entries are skipped.
    if (!dir.starts_with('/')) continue;
    const fs::path path = fs::path(cleanPath(dir)) / kDesktopEntryPath;
    if (present(path)) print(out, "Installed for all users: {}\n", path.string());
  }
  // Report never fails; every finding goes to `out`.
  return {};
}

}  // namespace morvantile::cli::desktop
