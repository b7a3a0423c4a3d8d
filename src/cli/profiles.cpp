// The profiles and estimate commands, and the video cost report after sealing.
#include "cli/profiles.h"

#include <cmath>

#include "app/sealing.h"
#include "common/units.h"
#include "profile/profile.h"

namespace morvantile::cli {

std::string profileList() {
  std::string out;
  for (const std::string& name : profile::Names()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

Status runProfiles(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "profiles", "");
  if (auto st = fs.parse(args); !st) return st;
  Writer& out = *env.Stdout;
  for (const profile::Profile& p : profile::All()) {
    print(out, "{}\n  {}\n", p.Name, p.Summary);
    print(out, "  {}x{} at {} fps, {} px cells, {} levels, {:.0f}% parity\n", p.Width, p.Height,
          p.FPS, p.CellSize, p.Levels, p.Redundancy() * 100);
    int64_t perFrame = p.PayloadBytesPerFrame();
    print(out, "  {} per frame, {}/s\n", humanBytes(perFrame), humanBytes(perFrame * p.FPS));
    print(out, "  measured: {} ({})\n\n", profile::String(p.Evidence), p.EvidenceNote);
  }
  return {};
}

Status runEstimate(const Env& env, const Args& args) {
  FlagSet fs = newFlagSet(env, "estimate", kSynopsisEstimate);
  std::string in, profileName;
  bool noCompress = false;
  fs.stringVar(in, "in", "", "file to measure (required)");
  fs.stringVar(profileName, "profile", "", "report only this profile instead of all of them");
  fs.boolVar(noCompress, "no-compress", false, "assume compression is skipped");
  if (auto st = fs.parse(args); !st) return st;
  if (auto st = fs.require("in", in); !st) return st;
  auto estimate = app::EstimateSealedSize(in, noCompress);
  if (!estimate) return fail(estimate.error());
  const int64_t sealedSize = estimate->sealedSize;

  std::vector<profile::Profile> chosen;
  if (!profileName.empty()) {
    auto p = profile::Lookup(profileName);
    if (!p) return fail(p.error());
    chosen.push_back(std::move(*p));
  } else {
    chosen = profile::All();
  }

  const int64_t inputSize = estimate->inputSize;
  Writer& out = *env.Stdout;
  print(out, "{}: {} on disk, {} after packing and sealing\n\n", in, humanBytes(inputSize),
        humanBytes(sealedSize));
  for (const profile::Profile& p : chosen) {
    profile::CostEstimate e = p.Estimate(inputSize, sealedSize);
    print(out, "  {:<8} {}x{}, {} px cells, {} levels, {:.0f}% parity\n", p.Name, p.Width, p.Height,
          p.CellSize, p.Levels, p.Redundancy() * 100);
    print(out, "           {} per frame, {}/s\n", humanBytes(p.PayloadBytesPerFrame()),
          humanBytes(static_cast<int64_t>(e.BytesPerSecond)));
    print(out, "           {} frames, {} of video at {} fps\n", e.Frames, humanDuration(e.Seconds),
          p.FPS);
    print(out, "           measured: {} ({})\n\n", profile::String(p.Evidence), p.EvidenceNote);
  }
  return {};
}

void reportVideoCost(const Env& env, int64_t inputSize, int64_t sealedSize) {
  Writer& out = *env.Stdout;
  out.write("\nVideo cost, if encoded:\n");
  for (const profile::Profile& p : profile::All()) {
    profile::CostEstimate e = p.Estimate(inputSize, sealedSize);
    print(out, "  {:<8} {} frames, {} at {}x{}\n", p.Name, e.Frames, humanDuration(e.Seconds),
          p.Width, p.Height);
  }
}

}  // namespace morvantile::cli
