// Arithmetic in Z_q (q = 8380417) for ML-DSA: modular reduction, Power2Round, Decompose and
// the hint functions. Internal to the ML-DSA implementation and its tests.
//
// Every function here is free of data-dependent branches and table lookups, so it may be used
// on secret values. Inputs documented as "in [0, q)" must be fully reduced.
#pragma once

#include <cstdint>
#include <utility>

namespace morvantile::crypt::mldsa::field {

inline constexpr int32_t kQ = 8380417;
inline constexpr int kD = 13;  // bits dropped from t

// q^-1 mod 2^32, by Newton iteration (each step doubles the number of correct low bits).
constexpr uint32_t inverseModPow32(uint32_t a) {
  uint32_t x = 1;
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}
inline constexpr uint32_t kQInv = inverseModPow32(static_cast<uint32_t>(kQ));
static_assert(static_cast<uint32_t>(kQ) * kQInv == 1);

// a · 2^-32 mod q, in (−q, q), for |a| < 2^31 · q.
constexpr int32_t montgomeryReduce(int64_t a) {
  const auto t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// A representative of a mod q with |result| < q, for |a| < 2^31 − 2^22.
constexpr int32_t reduce32(int32_t a) {
  const int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// All ones when a < 0, else zero.
constexpr int32_t negativeMask(int32_t a) {
  return a >> 31;
}

// a + q when a is negative: maps (−q, q) onto [0, q).
constexpr int32_t addQIfNegative(int32_t a) {
  return a + (negativeMask(a) & kQ);
}

// The representative in [0, q), for |a| < 2^31 − 2^22.
constexpr int32_t freeze(int32_t a) {
  return addQIfNegative(reduce32(a));
}

// r mod± q for r in [0, q): the representative in [−(q−1)/2, (q−1)/2].
constexpr int32_t centered(int32_t r) {
  return r - (negativeMask((kQ - 1) / 2 - r) & kQ);
}

constexpr int32_t absolute(int32_t a) {
  const int32_t m = negativeMask(a);
  return (a ^ m) - m;
}

// All ones when a == b, else zero (a, b of magnitude below 2^30).
constexpr int32_t equalMask(int32_t a, int32_t b) {
  const int32_t x = a ^ b;
  return negativeMask(~(x | -x));
}

// Power2Round for r in [0, q): (r1, r0) with r = r1 · 2^13 + r0 and r0 in (−2^12, 2^12].
constexpr std::pair<int32_t, int32_t> power2Round(int32_t r) {
  const int32_t r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  return {r1, r - (r1 << kD)};
}

// floor(x / divisor) for 0 <= x < 2^24 by a multiplication: with M = ceil(2^48 / divisor) the
// error term x · (M · divisor − 2^48) stays below 2^48 for every divisor below 2^24.
template <int32_t divisor>
constexpr int32_t divideSmall(int32_t x) {
  constexpr uint64_t m = ((uint64_t{1} << 48) + divisor - 1) / divisor;
  return static_cast<int32_t>((static_cast<uint64_t>(x) * m) >> 48);
}

// Decompose for r in [0, q) with α = 2·γ2: (r1, r0) with r ≡ r1·α + r0 (mod q),
// r0 in (−γ2, γ2], except that the top bucket r − r0 = q − 1 becomes r1 = 0, r0 − 1.
template <int32_t gamma2>
constexpr std::pair<int32_t, int32_t> decompose(int32_t r) {
  constexpr int32_t alpha = 2 * gamma2;
  constexpr int32_t buckets = (kQ - 1) / alpha;
  int32_t r1 = divideSmall<alpha>(r + gamma2 - 1);
  int32_t r0 = r - r1 * alpha;
  const int32_t top = equalMask(r1, buckets);
  r1 &= ~top;
  r0 -= top & 1;
  return {r1, r0};
}

template <int32_t gamma2>
constexpr int32_t highBits(int32_t r) {
  return decompose<gamma2>(r).first;
}

template <int32_t gamma2>
constexpr int32_t lowBits(int32_t r) {
  return decompose<gamma2>(r).second;
}

// UseHint for r in [0, q): the high bits of r, moved one bucket up (r0 > 0) or down (r0 <= 0)
// when the hint is set, modulo the number of buckets.
template <int32_t gamma2>
constexpr int32_t useHint(bool hint, int32_t r) {
  constexpr int32_t buckets = (kQ - 1) / (2 * gamma2);
  const auto [r1, r0] = decompose<gamma2>(r);
  const int32_t up = negativeMask(-r0);  // all ones when r0 > 0
  const int32_t step = (up & 1) | (~up & -1);
  int32_t v = r1 + (step & -static_cast<int32_t>(hint));
  v += negativeMask(v) & buckets;
  v -= ~negativeMask(v - buckets) & buckets;
  return v;
}

// MakeHint as used by signing, for r and rz in [0, q): whether HighBits(r) differs from
// HighBits(rz), where rz is r + z for the caller's z. Returns 0 or 1.
template <int32_t gamma2>
constexpr int32_t makeHint(int32_t r, int32_t rz) {
  return ~equalMask(highBits<gamma2>(r), highBits<gamma2>(rz)) & 1;
}

}  // namespace morvantile::crypt::mldsa::field
