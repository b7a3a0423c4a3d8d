#include "fec/crc32.h"

#include <array>

#include "common/endian.h"

namespace morvantile::fec {
namespace {

constexpr uint32_t kReflectedPolynomial = 0xEDB88320u;

// Slicing-by-8 tables: table[0] is the classic byte table; table[t][b] is the CRC of byte b
// followed by t zero bytes, so eight input bytes are folded per step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables buildTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kReflectedPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (size_t s = 1; s < 8; ++s) {
    for (size_t b = 0; b < 256; ++b) t[s][b] = (t[s - 1][b] >> 8) ^ t[0][t[s - 1][b] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = buildTables();

}  // namespace

uint32_t Crc32Update(uint32_t crc, std::span<const uint8_t> data) {
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    const uint32_t lo = loadLE<uint32_t>(p) ^ c;
    const uint32_t hi = loadLE<uint32_t>(p + 4);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t Crc32(std::span<const uint8_t> data) {
  return Crc32Update(0, data);
}

}  // namespace morvantile::fec
