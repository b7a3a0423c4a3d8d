// The simulate command's steps: the payload, the master video, its re-encoded variants, and
// the parsing of its comma separated lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/video_commands.h"
#include "codec/codec.h"
#include "common/error.h"
#include "common/image.h"
#include "profile/profile.h"
#include "tools/cancel.h"
#include "video/video.h"

namespace morvantile::cli {

Status runSimulate(const Env& env, const Args& args);

inline constexpr std::string_view kSynopsisSimulate =
    "[-in FILE] [-profile NAME] [geometry overrides]";

// The bytes of `in` (readInput), or, when `in` is empty, a synthetic payload of exactly one
// block of `codec`'s layout whose byte i is the low 8 bits of 31 × i + i ÷ 251.
Result<std::vector<uint8_t>> simulationPayload(const std::string& in, const codec::Codec& codec);

// Writes `payload` as a video with `codec` at `crf` and `preset`; prints nothing.
Status encodeQuietly(const codec::Codec& codec, const video::ToolPaths& tools,
                     std::span<const uint8_t> payload, int crf, const std::string& output,
                     const std::string& preset, progressLine* progress = nullptr,
                     const tools::CancelToken& ctx = tools::CancelToken());

// The largest side of a variant's pictures. recompress holds a whole video of them in
// memory, and no platform's rendition is larger.
inline constexpr int64_t kMaxVariantSide = 4096;

// The picture size of `p`'s variants at height `h`: the profile's own size when h is not
// positive or is the profile's height; otherwise height h and the width that keeps the aspect
// ratio (truncated), both lowered to even numbers. Fails when a side exceeds kMaxVariantSide.
struct variantSize {
  int width = 0;
  int height = 0;
};
Result<variantSize> variantSizeOf(const profile::Profile& p, int h);

// Reads every picture of `master`, scales them to height `h` (when h > 0 and differs from the
// profile's, keeping the aspect ratio, both sides lowered to even numbers) and writes them to
// `output` at `crf` with the "veryfast" preset. A height whose pictures would be too large
// (variantSizeOf) fails before the master is read.
Status recompress(const video::ToolPaths& tools, const std::string& master,
                  const std::string& output, int crf, const profile::Profile& p, int h,
                  progressLine* progress = nullptr,
                  const tools::CancelToken& ctx = tools::CancelToken());

// Each picture scaled to width × height by area averaging.
std::vector<GrayImage> resizeFrames(std::span<const GrayImage> images, int width, int height);

// The items of a comma separated list, blanks removed wherever they stand, empty items skipped.
std::vector<std::string> splitComma(std::string_view text);
// The leading decimal integer of each item of splitComma(text).
Result<std::vector<int>> parseInts(std::string_view text);

}  // namespace morvantile::cli
