#include "fetch/download.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/oserror.h"
#include "common/text.h"
#include "fetch/address.h"
#include "tools/locate.h"
#include "tools/process.h"

namespace morvantile::fetch {
namespace {

constexpr size_t kTailBytes = 500;
// Only the end of yt-dlp's standard error is ever shown; this much of it is kept.
constexpr size_t kStderrKept = 1 << 20;

// `text` with every wildcard character escaped, so that a directory name matches only itself.
std::string escapeGlob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> matches(const std::string& dir) {
  std::string cleaned = cleanPath(dir);
  std::string pattern = escapeGlob(cleaned);
  if (pattern.back() != '/') pattern.push_back('/');
  pattern.append("download.*");
  glob_t found{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return out;
}

}  // namespace

std::string tail(std::string_view text) {
  return tailText(text, kTailBytes);
}

std::vector<std::string> getArguments(const std::string& address, const std::string& dir,
                                      int64_t limit) {
  std::vector<std::string> args = {"--no-config", "--no-playlist",    "-f",        "bv*/b",
                                   "-S",          "res,br",           "--no-part", "--no-mtime",
                                   "-o",          "download.%(ext)s", "--paths",   dir};
  if (limit > 0) {
    args.emplace_back("--max-filesize");
    args.push_back(fmt::format("{}", limit));
  }
  args.emplace_back("--");
  args.push_back(address);
  return args;
}

Result<std::string> Get(const tools::CancelToken& ctx, const std::string& ytdlp,
                        std::string_view address, const std::string& dir, int64_t limit,
                        std::span<const std::string> dropEnv) {
  auto url = CheckURL(address);
  if (!url) return fail(url.error());

  tools::Command command;
  command.path = ytdlp;
  command.args = getArguments(url->string(), dir, limit);
  command.dir = dir;
  command.stderrLimit = kStderrKept;
  command.dropEnv.assign(dropEnv.begin(), dropEnv.end());
  auto output = tools::run(ctx, command);
  if (!output || !output->exit.success()) {
    if (auto live = ctx.check(); !live) return fail(live.error());
    if (!output) {
      return fail(Error::wrapping(fmt::format("yt-dlp failed: {}: ", output.error().text()),
                                  output.error()));
    }
    // yt-dlp's words may hold what a site sent: they are shown escaped.
    const Error runError = output->exit.error();
    return fail(Error::wrapping(
        fmt::format("yt-dlp failed: {}: {}", runError.text(), escapeControls(tail(output->err))),
        runError));
  }

  const std::vector<std::string> files = matches(dir);
  if (files.empty()) {
    return fail(Error::plain(
        fmt::format("yt-dlp downloaded nothing: {}", escapeControls(tail(output->err)))));
  }
  struct stat st {};
  if (::stat(files.front().c_str(), &st) != 0) return fail(pathError("stat", files.front(), errno));
  std::string best = files.front();
  int64_t bestSize = st.st_size;
  for (size_t i = 1; i < files.size(); ++i) {
    if (::stat(files[i].c_str(), &st) == 0 && st.st_size > bestSize) {
      best = files[i];
      bestSize = st.st_size;
    }
  }
  if (bestSize == 0) return fail(Error::plain("the downloaded file is empty"));
  if (limit > 0 && bestSize > limit) {
    return fail(Error::plain(
        fmt::format("the downloaded video is {} bytes, over the {} byte limit", bestSize, limit)));
  }
  return best;
}

}  // namespace morvantile::fetch
