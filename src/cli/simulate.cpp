// The simulate command: which re-encoding qualities a profile survives, measured locally.
#include "cli/simulate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

#include "app/files.h"
#include "app/video.h"
#include "cli/profiles.h"
#include "common/files.h"
#include "common/oserror.h"
#include "common/text.h"
#include "common/units.h"
#include "geometry/resize.h"
#include "tools/cancel.h"

namespace morvantile::cli {
namespace {}  // namespace

std::vector<std::string> splitComma(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) items.push_back(std::move(current));
    current.clear();
  };
  for (char c : text) {
    if (c == ' ') continue;
    if (c == ',') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
  return items;
}

Result<std::vector<int>> parseInts(std::string_view text) {
  std::vector<int> values;
  for (const std::string& item : splitComma(text)) {
    size_t i = 0;
    bool negative = false;
    if (i < item.size() && (item[i] == '+' || item[i] == '-')) negative = item[i++] == '-';
    int64_t value = 0;
    size_t digits = 0;
    bool overflow = false;
    for (; i < item.size() && item[i] >= '0' && item[i] <= '9'; ++i, ++digits) {
      value = value * 10 + (item[i] - '0');
      if (value > int64_t{std::numeric_limits<int>::max()} + 1) overflow = true;
      if (overflow) value = int64_t{std::numeric_limits<int>::max()} + 1;
    }
    if (negative) value = -value;
    if (digits == 0 || overflow || value > std::numeric_limits<int>::max() ||
        value < std::numeric_limits<int>::min()) {
      return fail(Error::plain(fmt::format("{} is not a number", quote(item))));
    }
    values.push_back(static_cast<int>(value));
  }
  if (values.empty()) return fail(Error::plain("no values given"));
  return values;
}

Result<std::vector<uint8_t>> simulationPayload(const std::string& in, const codec::Codec& codec) {
  if (!in.empty()) return app::ReadInput(in);
  auto n = static_cast<size_t>(codec.Layout().BlockPayload());
  std::vector<uint8_t> payload(n);
  for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(31 * i + i / 251);
  return payload;
}

Status encodeQuietly(const codec::Codec& codec, const video::ToolPaths& tools,
                     std::span<const uint8_t> payload, int crf, const std::string& output,
                     const std::string& preset, progressLine* progress,
                     const tools::CancelToken& ctx) {
  video::WriteOptions options = app::WriteOptionsFor(codec.Profile(), output, crf, preset);
  return app::EncodeVideo(ctx, codec, payload, tools.ffmpeg, options,
                          [&](int64_t done) {
                            if (progress != nullptr) progress->update(done);
                          })
      .status;
}

std::vector<GrayImage> resizeFrames(std::span<const GrayImage> images, int width, int height) {
  return geometry::resizeFrames(images, width, height);
}

Result<variantSize> variantSizeOf(const profile::Profile& p, int h) {
  if (h <= 0 || h == p.Height) return variantSize{p.Width, p.Height};
  int64_t w = p.Height > 0 ? int64_t{p.Width} * h / p.Height : 0;
  w -= w % 2;
  const int64_t v = h - h % 2;
  if (w > kMaxVariantSide || v > kMaxVariantSide) {
    return fail(Error::plain(
        fmt::format("{} makes {}x{} pictures of the {} profile, more than {} pixels a side", h, w,
                    v, p.Name, kMaxVariantSide)));
  }
  return variantSize{static_cast<int>(w), static_cast<int>(v)};
}

Status recompress(const video::ToolPaths& tools, const std::string& master,
                  const std::string& output, int crf, const profile::Profile& p, int h,
                  progressLine* progress, const tools::CancelToken& ctx) {
  auto size = variantSizeOf(p, h);
  if (!size) return fail(Error::wrap("simulate: height", size.error()));
  std::vector<GrayImage> frames;
  video::ReadResult read =
      video::Read(ctx, tools.ffmpeg, tools.ffprobe, master, [&](GrayImage image) -> Status {
        frames.push_back(std::move(image));
        if (progress != nullptr) progress->update(static_cast<int64_t>(frames.size()));
        return {};
      });
  if (!read.status) return read.status;

  const int w = size->width, v = size->height;
  if (w != p.Width || v != p.Height) frames = resizeFrames(frames, w, v);

  size_t next = 0;
  video::FrameSource source = [&]() -> Result<std::optional<GrayImage>> {
    if (next == frames.size()) return std::optional<GrayImage>();
    if (progress != nullptr) progress->update(static_cast<int64_t>(next + 1));
    return std::optional<GrayImage>(std::move(frames[next++]));
  };
  video::WriteOptions options;
  options.Output = output;
  options.Width = w;
  options.Height = v;
  options.FPS = p.FPS;
  options.CRF = crf;
  options.Preset = "veryfast";
  return video::Write(ctx, tools.ffmpeg, source, options);
}

Status runSimulate(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "simulate", kSynopsisSimulate);
  std::string in, profileName, crfText, heightsText, keep;
  int64_t cell = 0, levels = 0, interParity = 0;
  double intraParity = 0;
  fs.stringVar(in, "in", "", "file to use as the payload (default: a synthetic one block payload)");
  fs.stringVar(profileName, "profile", "", "profile to test (default: all of them)");
  fs.stringVar(crfText, "crf", "20,26,30,34,38,42",
               "comma separated x264 qualities to re-encode at");
  fs.stringVar(heightsText, "heights", "",
               "comma separated heights to also downscale to, mimicking a platform's rendition "
               "ladder (default: "
               "the profile's own height only)");
  fs.stringVar(keep, "keep", "", "directory to leave the produced videos in, for inspection");
  fs.intVar(cell, "cell", 0, "override the cell size in pixels");
  fs.intVar(levels, "levels", 0, "override the amplitude levels per cell (2, 4 or 16)");
  fs.floatVar(intraParity, "intra-parity", 0, "override the intra-frame parity ratio, 0 to 1");
  fs.intVar(interParity, "inter-parity", 0, "override the number of parity frames per block");
  if (auto st = fs.parse(args); !st) return st;

  auto tools = video::Find();
  if (!tools) return fail(tools.error());
  auto crfs = parseInts(crfText);
  if (!crfs) return fail(Error::wrap("-crf", crfs.error()));
  std::vector<int> heights;
  if (!heightsText.empty()) {
    auto parsed = parseInts(heightsText);
    if (!parsed) return fail(Error::wrap("-heights", parsed.error()));
    heights = std::move(*parsed);
  }

  std::vector<profile::Profile> profiles;
  if (!profileName.empty()) {
    auto p = profile::Lookup(profileName);
    if (!p) return fail(p.error());
    profiles.push_back(std::move(*p));
  } else {
    profiles = profile::All();
  }

  if (cell != 0 || levels != 0 || intraParity != 0 || interParity != 0) {
    if (profiles.size() > 1)
      return fail(Error::plain("geometry overrides need a single -profile to start from"));
    profile::Profile candidate = profiles.front();
    auto narrowInt = [](int64_t v) {
      return static_cast<int>(
          std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    };
    if (cell != 0) candidate.CellSize = narrowInt(cell);
    if (levels != 0) candidate.Levels = narrowInt(levels);
    if (intraParity != 0) candidate.IntraParityRatio = intraParity;
    if (interParity != 0) candidate.InterParity = narrowInt(interParity);
    candidate.Name += "-candidate";
    candidate.Evidence = profile::Evidence::Unmeasured;
    candidate.EvidenceNote = "tuned by hand";
    if (auto st = candidate.Validate(); !st) return st;
    profiles = {std::move(candidate)};
  }

  // Every variant's size is checked before any video is made.
  for (const profile::Profile& p : profiles) {
    for (int h : heights) {
      if (auto size = variantSizeOf(p, h); !size)
        return fail(Error::wrap("-heights", size.error()));
    }
  }

  std::string outDir;
  std::optional<app::TempDirectory> scratch;  // removed on every way out
  if (!keep.empty()) {
    if (auto st = makeDirectories(keep, 0700); !st) return st;
    outDir = keep;
  } else {
    auto dir = app::TempDirectory::Make("morvantile-simulate-");
    if (!dir) return fail(dir.error());
    scratch.emplace(std::move(*dir));
    outDir = scratch->path();
  }

  Writer& o = *env.Stdout;
  progressLine progress(env);
  for (const profile::Profile& p : profiles) {
    auto codec = codec::New(p);
    if (!codec) return fail(codec.error());
    auto payload = simulationPayload(in, **codec);
    if (!payload) return fail(payload.error());
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*payload));
    std::vector<int> variantHeights = heights.empty() ? std::vector<int>{p.Height} : heights;
    auto length = static_cast<int64_t>(shared->size());
    int64_t frameCount = (*codec)->FrameCount(length);
    print(o, "\n{}: {} payload, {} frames at {}x{}, {} px cells, {} levels\n", p.Name,
          humanBytes(length), frameCount, p.Width, p.Height, p.CellSize, p.Levels);

    std::string master = joinPath(outDir, p.Name + "-master.mp4");
    progress.start(p.Name + ": master", frameCount);
    Status written =
        encodeQuietly(**codec, *tools, *shared, 16, master, "medium", &progress, env.Cancel);
    progress.clear();
    if (!written) return written;

    for (int h : variantHeights) {
      for (int c : *crfs) {
        std::string variant = joinPath(outDir, fmt::format("{}-h{}-crf{}.mp4", p.Name, h, c));
        std::string stage = fmt::format("{}: {}p CRF {}", p.Name, h, c);
        progress.start(stage + ", re-encoding", frameCount);
        Status st = recompress(*tools, master, variant, c, p, h, &progress, env.Cancel);
        progress.clear();
        if (!st) return st;

        codec::Decoder decoder = (*codec)->NewDecoder();
        progress.start(stage + ", decoding", frameCount);
        video::ReadResult read = video::ReadEach(env.Cancel, tools->ffmpeg, tools->ffprobe, variant,
                                                 [&](const GrayImage& image) -> Status {
                                                   decoder.Add(image);
                                                   progress.update(decoder.Seen);
                                                   return {};
                                                 });
        progress.clear();
        if (!read.status) return read.status;

        struct stat vst {};
        int64_t size = ::stat(variant.c_str(), &vst) == 0 ? static_cast<int64_t>(vst.st_size) : 0;
        std::string label = fmt::format("{}p CRF {:<3} cell {:4.1f} px", h, c,
                                        static_cast<double>(p.CellSize) * h / p.Height);
        auto decoded = decoder.Finish();
        if (!decoded) {
          print(o, "  {:<28} {:<9} FAILED   {} of {} frames unreadable\n", label, humanBytes(size),
                decoder.Unreadable, decoder.Seen);
        } else if (*decoded == *shared) {
          print(o, "  {:<28} {:<9} ok       {} of {} frames unreadable\n", label, humanBytes(size),
                decoder.Unreadable, decoder.Seen);
        } else {
          print(o, "  {:<28} {:<9} WRONG    decoded but the bytes differ\n", label,
                humanBytes(size));
        }
      }
    }
  }

  if (!keep.empty()) print(o, "\nVideos left in {}\n", keep);
  o.write("\nThese are local re-encodes, not a platform. A platform also rescales,\n");
  o.write("changes the frame rate and crops; treat this as a lower bound on the damage.\n");
  return {};
}

}  // namespace morvantile::cli
