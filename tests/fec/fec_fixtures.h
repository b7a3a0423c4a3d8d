// Fixtures shared by the FEC tests: the layouts of the three channel profiles, seeded random
// payloads and the rows of the per-layout round-trip tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fec/layout.h"

namespace morvantile::fec::fixtures {

// The layouts of the three channel profiles.
inline const Layout kArchive{30916, 72, 5, 64, 6};
inline const Layout kSocial{263, 168, 56, 24, 8};
inline const Layout kSocialHD{1054, 152, 51, 24, 8};

// `n` bytes, the same for the same seed.
inline std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(byte(rng));
  return out;
}

// One row of a per-layout table: the layout and the payload sizes to try with it.
struct LayoutSizes {
  const char* name;  // [A-Za-z0-9_] only: it names the test
  Layout layout;
  std::vector<size_t> sizes;
};

inline void PrintTo(const LayoutSizes& c, std::ostream* os) {
  *os << c.name;
}

inline std::string layoutSizesName(const ::testing::TestParamInfo<LayoutSizes>& info) {
  return info.param.name;
}

}  // namespace morvantile::fec::fixtures
