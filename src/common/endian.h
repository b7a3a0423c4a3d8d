// Big-endian (network order) integers in byte buffers, as every format of this system writes
// them; and the little-endian reading that gzip trailers, CRC tables and ML-KEM sampling use.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvantile {

// Writes `v` into the sizeof(T) bytes at `out`, most significant byte first.
template <std::unsigned_integral T>
constexpr void storeBE(uint8_t* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
  }
}

// Reads the sizeof(T) bytes at `in`, most significant byte first.
template <std::unsigned_integral T>
constexpr T loadBE(const uint8_t* in) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | in[i]);
  return v;
}

// Reads the sizeof(T) bytes at `in`, least significant byte first.
template <std::unsigned_integral T>
constexpr T loadLE(const uint8_t* in) {
  T v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>(v << 8 | in[i]);
  return v;
}

// Appends the sizeof(T) bytes of `v` to `out`, most significant byte first.
template <std::unsigned_integral T>
void appendBE(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<uint8_t>(v >> (8 * (sizeof(T) - 1 - i))));
  }
}

}  // namespace morvantile
