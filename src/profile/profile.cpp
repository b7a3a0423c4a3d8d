#include "profile/profile.h"

#include <fmt/format.h>

#include <cctype>
#include <map>

#include "common/text.h"

namespace morvantile::profile {
namespace {

// The built-in table, keyed by name; built once, never changed.
const std::map<std::string, Profile, std::less<>>& table() {
  static const std::map<std::string, Profile, std::less<>> profiles = [] {
    std::map<std::string, Profile, std::less<>> m;
    const Profile rows[] = {
        {"archive",
         "dense, for channels that do not re-encode (disk, object storage, USB, torrent)", 1920,
         1080, 30, 4, 4, 16, 0.07, 64, 6, Evidence::Local, "H.264 to CRF 23"},
        {"social", "toughest, for platforms, readable even from the bottom of the rendition ladder",
         1080, 1920, 30, 30, 2, 30, 0.25, 24, 8, Evidence::Platform, "YouTube, 9 renditions"},
        {"social-hd", "denser, for platforms, when you can retrieve at 426p or better", 1080, 1920,
         30, 15, 2, 30, 0.25, 24, 8, Evidence::Platform, "YouTube, 10 renditions"},
    };
    for (const Profile& p : rows) m.emplace(p.Name, p);
    return m;
  }();
  return profiles;
}

// The name as looked up: white space stripped from both ends, lower-cased. Of the letters
// outside ASCII only two lower-case to ASCII letters, the capital I with a dot (U+0130, as
// typed on Turkish keyboards) and the Kelvin sign (U+212A); any other one can match no name.
std::string normalise(std::string_view name) {
  name = trimSpace(name);
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const Rune r = decodeRune(name);
    if (r.valid && r.value == 0x130) {
      out += 'i';
    } else if (r.valid && r.value == 0x212A) {
      out += 'k';
    } else if (r.valid && r.width == 1) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    } else {
      out.append(name.substr(0, r.width));
    }
    name.remove_prefix(r.width);
  }
  return out;
}

std::string joinedNames() {
  std::string out;
  for (const auto& name : Names()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

}  // namespace

std::string_view String(Evidence e) {
  switch (e) {
    case Evidence::Local:
      return "local";
    case Evidence::Platform:
      return "platform";
    default:
      return "unmeasured";
  }
}

bool Verified(Evidence e) {
  return e == Evidence::Local || e == Evidence::Platform;
}

int Profile::BitsPerCell() const {
  switch (Levels) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 16:
      return 4;
    default:
      return 0;
  }
}

GridSize Profile::Grid() const {
  const int64_t w = int64_t{Width} - 2 * int64_t{Margin};
  const int64_t h = int64_t{Height} - 2 * int64_t{Margin};
  if (w <= 0 || h <= 0 || CellSize <= 0) return {};
  return {w / CellSize, h / CellSize};
}

int64_t Profile::RawBytesPerFrame() const {
  const GridSize g = Grid();
  return g.Columns * g.Rows * BitsPerCell() / 8;
}

Result<fec::Layout> Profile::Layout() const {
  return fec::NewLayout(RawBytesPerFrame(), InterData, InterParity, IntraParityRatio);
}

int64_t Profile::PayloadBytesPerFrame() const {
  auto layout = Layout();
  if (!layout || layout->FramesPerBlock() <= 0) return 0;
  return layout->BlockPayload() / layout->FramesPerBlock();
}

double Profile::Redundancy() const {
  auto layout = Layout();
  if (!layout || layout->BlockPayload() <= 0) return 0;
  return layout->Overhead();
}

Status Profile::Validate() const {
  const std::string name = quote(Name);
  if (BitsPerCell() == 0) {
    return fail(Error::plain(
        fmt::format("profile {}: {} amplitude levels, expected 2, 4 or 16", name, Levels)));
  }
  if (CellSize <= 0)
    return fail(Error::plain(fmt::format("profile {}: cell size must be positive", name)));
  const GridSize g = Grid();
  if (g.Columns <= 0 || g.Rows <= 0) {
    return fail(Error::plain(
        fmt::format("profile {}: margins leave no room for cells in {}x{}", name, Width, Height)));
  }
  if (FPS <= 0)
    return fail(Error::plain(fmt::format("profile {}: frame rate must be positive", name)));
  auto layout = Layout();
  if (!layout) {
    return fail(Error::wrapping(fmt::format("profile {}: {}", name, layout.error().text()),
                                layout.error()));
  }
  if (PayloadBytesPerFrame() <= 0) {
    return fail(
        Error::plain(fmt::format("profile {}: no payload capacity left after parity", name)));
  }
  return {};
}

CostEstimate Profile::Estimate(int64_t inputBytes, int64_t sealedBytes) const {
  CostEstimate e{*this, inputBytes, sealedBytes, 0, 0, 0};
  const int64_t perFrame = PayloadBytesPerFrame();
  e.BytesPerSecond = static_cast<double>(perFrame) * FPS;
  if (auto layout = Layout()) {
    e.Frames = layout->FrameCount(sealedBytes);
    if (FPS > 0) e.Seconds = static_cast<double>(e.Frames) / FPS;
  }
  return e;
}

std::vector<Profile> All() {
  std::vector<Profile> out;
  for (const auto& [name, p] : table()) out.push_back(p);
  return out;
}

std::vector<std::string> Names() {
  std::vector<std::string> out;
  for (const auto& [name, p] : table()) out.push_back(name);
  return out;
}

Result<Profile> Lookup(std::string_view name) {
  const auto& profiles = table();
  if (auto it = profiles.find(normalise(name)); it != profiles.end()) return it->second;
  return fail(
      Error::plain(fmt::format("unknown profile {}, available: {}", quote(name), joinedNames())));
}

}  // namespace morvantile::profile
