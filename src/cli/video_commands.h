// The encode and decode commands, and the progress line they share with simulate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/files.h"
#include "cli/env.h"
#include "cli/flags.h"
#include "codec/codec.h"
#include "common/error.h"
#include "video/video.h"

namespace morvantile::cli {

Status runEncode(const Env& env, const Args& args);
Status runDecode(const Env& env, const Args& args);

inline constexpr std::string_view kSynopsisEncode =
    "-in FILE [-out FILE] [-profile NAME] [-to IDENTITY | passphrase flags]";
inline constexpr std::string_view kSynopsisDecode =
    "(-in VIDEO | -url ADDRESS) [-out FILE] [-profile NAME] [-identity FILE | passphrase flags]";

// The self-rewriting progress line on standard error, drawn only when standard error is a
// terminal: "\r", the text, and an erase to the end of the line, at most ten times a second.
class progressLine {
 public:
  explicit progressLine(const Env& env);
  ~progressLine() { clear(); }
  progressLine(const progressLine&) = delete;
  progressLine& operator=(const progressLine&) = delete;

  bool enabled() const { return enabled_; }
  // Starts a stage: "LABEL: DONE of TOTAL frames, F fps, T left" (TOTAL 0 when unknown).
  void start(std::string label, int64_t total);
  // Frames done so far in the current stage; redraws when the last drawing is old enough.
  void update(int64_t done);
  // Erases the line, if one is drawn.
  void clear();

 private:
  void draw(int64_t done);

  std::shared_ptr<Writer> err_;
  bool enabled_ = false;
  bool drawn_ = false;
  std::string label_;
  int64_t total_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// Whether the environment's standard error is a terminal.
bool stderrIsTerminal(const Env& env);

// Writes the sealed container as a video into `file`, renames it into place, and prints
// "Wrote PATH: N frames, SIZE, in TIME.".
Status encodeToVideo(const Env& env, const codec::Codec& codec, const video::ToolPaths& tools,
                     std::span<const uint8_t> sealed, app::OutputFile& file, int64_t crf,
                     const std::string& preset, std::span<const std::string> dropEnv = {});

// A wall-clock time rounded to the second: "0s", "45s", "1m30s", "1h0m5s".
std::string roundedDuration(double seconds);

}  // namespace morvantile::cli
