// Downloading a video from its address with yt-dlp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tools/cancel.h"

namespace morvantile::fetch {

// The size limit both callers pass: 8 GiB.
inline constexpr int64_t kDownloadLimit = int64_t{8} << 30;

// Checks `address` (CheckURL), then runs yt-dlp at `ytdlp` inside `dir` (which must exist) to
// download the one video it names as dir/download.<ext>, and returns the path of the largest
// such file. `limit` > 0 caps the size in bytes (a file exactly at the limit is accepted);
// 0 or less means none. Cancelling `ctx` kills yt-dlp and the call returns the token's own
// error. Errors are meant for the user and carry no prefix. Nothing in `dir` is removed.
// yt-dlp inherits this process's environment without the variables named in `dropEnv`.
Result<std::string> Get(const tools::CancelToken& ctx, const std::string& ytdlp,
                        std::string_view address, const std::string& dir, int64_t limit,
                        std::span<const std::string> dropEnv = {});

// The argument list given to yt-dlp (after the program name) for an address already checked.
std::vector<std::string> getArguments(const std::string& address, const std::string& dir,
                                      int64_t limit);

// `text` trimmed of white space; longer than 500 bytes, "..." and its last 500 bytes. Messages
// show it through escapeControls.
std::string tail(std::string_view text);

}  // namespace morvantile::fetch
