#include "crypt/pq/mldsa_poly.h"

#include <algorithm>

#include "common/secret.h"
#include "crypt/pq/keccak.h"

namespace morvantile::crypt::mldsa::detail {
namespace {

using field::kQ;
using field::montgomeryReduce;

constexpr int64_t powMod(int64_t base, unsigned exponent) {
  int64_t result = 1;
  base %= kQ;
  while (exponent > 0) {
    if (exponent & 1) result = result * base % kQ;
    base = base * base % kQ;
    exponent >>= 1;
  }
  return result;
}

constexpr unsigned bitReverse8(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1) << (7 - i);
  return r;
}

// Montgomery form (times 2^32 mod q) of a, centered in (−q/2, q/2).
constexpr int32_t toMontgomery(int64_t a) {
  const int64_t twoTo32 = (int64_t{1} << 32) % kQ;
  int64_t m = (a % kQ) * twoTo32 % kQ;
  if (m < 0) m += kQ;
  if (m > kQ / 2) m -= kQ;
  return static_cast<int32_t>(m);
}

// ζ^brv8(k) for the primitive 512th root of unity ζ = 1753, in Montgomery form.
constexpr std::array<int32_t, kN> makeZetas() {
  std::array<int32_t, kN> z{};
  for (unsigned k = 0; k < kN; ++k) z[k] = toMontgomery(powMod(1753, bitReverse8(k)));
  return z;
}
constexpr std::array<int32_t, kN> kZetas = makeZetas();
static_assert(powMod(1753, 256) == kQ - 1, "1753 must be a primitive 512th root of unity");

// 256^-1 · 2^64 mod q: the final scaling of the inverse NTT, which also leaves one factor
// 2^32 to cancel the 2^-32 of the Montgomery product that precedes it.
constexpr int32_t kInverseScale = toMontgomery(toMontgomery(powMod(256, kQ - 2)));

// The reduction of Â ∘ v sums kL products below 9q · q: it must stay below 2^31 · q.
static_assert(int64_t{kL} * 9 * kQ < (int64_t{1} << 31));

void absorbAll(pq::Keccak& h, std::initializer_list<std::span<const uint8_t>> parts) {
  for (auto part : parts) h.absorb(part);
}

// RejNTTPoly on the SHAKE128 stream of (ρ ‖ s ‖ r). The matrix is public: plain branches.
void rejectionSampleNtt(std::span<const uint8_t, 32> rho, uint8_t column, uint8_t row, Poly& out) {
  pq::Keccak h = pq::Keccak::shake128();
  const uint8_t index[2] = {column, row};
  absorbAll(h, {rho, index});
  std::array<uint8_t, 168> block;
  size_t count = 0;
  while (count < kN) {
    h.squeeze(block);
    for (size_t i = 0; i + 3 <= block.size() && count < kN; i += 3) {
      const int32_t v = block[i] | (block[i + 1] << 8) | ((block[i + 2] & 0x7f) << 16);
      if (v < kQ) out[count++] = v;
    }
  }
}

// RejBoundedPoly for η = 4 on the SHAKE256 stream of (ρ' ‖ index). Each half-byte below 9
// becomes the coefficient 4 − b. Every candidate is written and the count advances by the
// comparison's value, so only the number of blocks consumed depends on the secret stream.
void rejectionSampleEta(std::span<const uint8_t, 64> rhoPrime, uint16_t index, Poly& out) {
  pq::Keccak h = pq::Keccak::shake256();
  const uint8_t suffix[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
  absorbAll(h, {rhoPrime, suffix});
  std::array<uint8_t, 136> block;
  std::array<int32_t, kN + 1> coefficients;
  size_t count = 0;
  while (count < kN) {
    h.squeeze(block);
    for (uint8_t b : block) {
      const int32_t low = b & 15, high = b >> 4;
      coefficients[count] = kEta - low;
      count += static_cast<size_t>(low < 9) & static_cast<size_t>(count < kN);
      coefficients[count] = kEta - high;
      count += static_cast<size_t>(high < 9) & static_cast<size_t>(count < kN);
    }
  }
  std::copy_n(coefficients.begin(), kN, out.begin());
  wipe(block.data(), block.size());
  wipe(coefficients.data(), sizeof(coefficients));
}

}  // namespace

void ntt(Poly& a) {
  size_t k = 0;
  for (size_t len = 128; len >= 1; len >>= 1) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = kZetas[++k];
      for (size_t j = start; j < start + len; ++j) {
        const int32_t t = montgomeryReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// Sums double per layer while differences come back below q from the Montgomery product.
// From inputs below 2q, one reduction of the sums in the layer of length 16 (where they are
// below 64q) keeps every value below 8q, far from overflow, with no reduction elsewhere.
void inverseNtt(Poly& a) {
  size_t k = kN;
  for (size_t len = 1; len < kN; len <<= 1) {
    const bool reduceSums = len == 16;
    for (size_t start = 0; start < kN; start += 2 * len) {
      const int64_t zeta = -kZetas[--k];
      if (reduceSums) {
        for (size_t j = start; j < start + len; ++j) {
          const int32_t t = a[j];
          a[j] = field::reduce32(t + a[j + len]);
          a[j + len] = montgomeryReduce(zeta * (t - a[j + len]));
        }
      } else {
        for (size_t j = start; j < start + len; ++j) {
          const int32_t t = a[j];
          a[j] = t + a[j + len];
          a[j + len] = montgomeryReduce(zeta * (t - a[j + len]));
        }
      }
    }
  }
  for (auto& x : a) x = montgomeryReduce(int64_t{kInverseScale} * x);
}

void multiplyPointwise(const Poly& a, const Poly& b, Poly& out) {
  for (size_t i = 0; i < kN; ++i) out[i] = montgomeryReduce(int64_t{a[i]} * b[i]);
}

void multiplyMatrix(const Matrix& a, const VecL& v, VecK& out) {
  for (size_t r = 0; r < kK; ++r) {
    for (size_t i = 0; i < kN; ++i) {
      int64_t sum = 0;
      for (size_t s = 0; s < kL; ++s) sum += int64_t{a[r][s][i]} * v[s][i];
      out[r][i] = montgomeryReduce(sum);
    }
  }
}

void freeze(Poly& a) {
  for (auto& x : a) x = field::freeze(x);
}

void expandA(std::span<const uint8_t, 32> rho, Matrix& a) {
  for (size_t r = 0; r < kK; ++r) {
    for (size_t s = 0; s < kL; ++s) {
      rejectionSampleNtt(rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), a[r][s]);
    }
  }
}

void expandS(std::span<const uint8_t, 64> rhoPrime, VecL& s1, VecK& s2) {
  for (size_t r = 0; r < kL; ++r) rejectionSampleEta(rhoPrime, static_cast<uint16_t>(r), s1[r]);
  for (size_t r = 0; r < kK; ++r) {
    rejectionSampleEta(rhoPrime, static_cast<uint16_t>(r + kL), s2[r]);
  }
}

void expandMask(std::span<const uint8_t, 64> rhoPrimePrime, uint16_t kappa, VecL& y) {
  std::array<uint8_t, kPolyZSize> bytes;
  for (size_t r = 0; r < kL; ++r) {
    const auto index = static_cast<uint16_t>(kappa + r);
    const uint8_t suffix[2] = {static_cast<uint8_t>(index), static_cast<uint8_t>(index >> 8)};
    pq::Keccak h = pq::Keccak::shake256();
    absorbAll(h, {rhoPrimePrime, suffix});
    h.squeeze(bytes);
    unpackBits(bytes.data(), 20, y[r]);
    for (auto& x : y[r]) x = kGamma1 - x;
  }
  wipe(bytes.data(), bytes.size());
}

void sampleInBall(std::span<const uint8_t, kCTildeSize> cTilde, Poly& c) {
  pq::Keccak h = pq::Keccak::shake256();
  h.absorb(cTilde);
  std::array<uint8_t, 136> block;
  h.squeeze(block);
  uint64_t signs = 0;
  for (size_t i = 0; i < 8; ++i) signs |= uint64_t{block[i]} << (8 * i);
  size_t pos = 8;

  // Bytes keep the oblivious passes narrow; each candidate j touches every position.
  std::array<int8_t, kN> ball{};
  int32_t i = kN - kTau;
  while (i < static_cast<int32_t>(kN)) {
    if (pos == block.size()) {
      h.squeeze(block);
      pos = 0;
    }
    const int32_t j = block[pos++];
    const auto accept = static_cast<int8_t>(~field::negativeMask(i - j));  // j <= i
    const auto bit = static_cast<int8_t>((signs >> (i - (kN - kTau))) & 1);
    const auto sign = static_cast<int8_t>(1 - 2 * bit);
    int8_t atJ = 0;
    for (int32_t p = 0; p < static_cast<int32_t>(kN); ++p) {
      atJ |= static_cast<int8_t>(ball[p] & -static_cast<int8_t>(p == j));
    }
    for (int32_t p = 0; p < static_cast<int32_t>(kN); ++p) {
      const auto isI = static_cast<int8_t>(-static_cast<int8_t>(p == i) & accept);
      const auto isJ = static_cast<int8_t>(-static_cast<int8_t>(p == j) & accept);
      int8_t v = ball[p];
      v = static_cast<int8_t>((v & ~isI) | (atJ & isI));
      v = static_cast<int8_t>((v & ~isJ) | (sign & isJ));
      ball[p] = v;
    }
    i += accept & 1;
  }
  for (size_t p = 0; p < kN; ++p) c[p] = ball[p];
  wipe(ball.data(), ball.size());
  wipe(block.data(), block.size());
}

void packBits(const Poly& values, unsigned bits, uint8_t* out) {
  uint64_t acc = 0;
  unsigned filled = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= uint64_t{static_cast<uint32_t>(values[i])} << filled;
    filled += bits;
    while (filled >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      filled -= 8;
    }
  }
}

void unpackBits(const uint8_t* in, unsigned bits, Poly& values) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t acc = 0;
  unsigned filled = 0;
  for (size_t i = 0; i < kN; ++i) {
    while (filled < bits) {
      acc |= uint64_t{*in++} << filled;
      filled += 8;
    }
    values[i] = static_cast<int32_t>(acc & mask);
    acc >>= bits;
    filled -= bits;
  }
}

void power2Round(const VecK& t, VecK& t1, VecK& t0) {
  for (size_t r = 0; r < kK; ++r) {
    for (size_t i = 0; i < kN; ++i) {
      const auto [high, low] = field::power2Round(t[r][i]);
      t1[r][i] = high;
      t0[r][i] = low;
    }
  }
}

void encodePublicKey(std::span<const uint8_t, 32> rho, const VecK& t1,
                     std::span<uint8_t, kPublicKeyBytes> pk) {
  std::copy(rho.begin(), rho.end(), pk.begin());
  for (size_t r = 0; r < kK; ++r) packBits(t1[r], 10, pk.data() + 32 + r * kPolyT1Size);
}

void decodePublicKey(std::span<const uint8_t, kPublicKeyBytes> pk, VecK& t1) {
  for (size_t r = 0; r < kK; ++r) unpackBits(pk.data() + 32 + r * kPolyT1Size, 10, t1[r]);
}

bool decodeSecretVectors(std::span<const uint8_t, kPrivateKeyBytes> sk, VecL& s1, VecK& s2,
                         VecK& t0) {
  int32_t outOfRange = 0;  // sign bit set once some encoded value exceeds 2η
  auto decodeEta = [&](const uint8_t* in, Poly& p) {
    unpackBits(in, 4, p);
    for (auto& x : p) {
      outOfRange |= 2 * kEta - x;
      x = kEta - x;
    }
  };
  for (size_t r = 0; r < kL; ++r) decodeEta(sk.data() + kSkS1 + r * kPolyEtaSize, s1[r]);
  for (size_t r = 0; r < kK; ++r) decodeEta(sk.data() + kSkS2 + r * kPolyEtaSize, s2[r]);
  for (size_t r = 0; r < kK; ++r) {
    unpackBits(sk.data() + kSkT0 + r * kPolyT0Size, 13, t0[r]);
    for (auto& x : t0[r]) x = (1 << (field::kD - 1)) - x;
  }
  return outOfRange >= 0;
}

void encodeSecretVectors(const VecL& s1, const VecK& s2, const VecK& t0,
                         std::span<uint8_t, kPrivateKeyBytes> sk) {
  Poly packed;
  auto encodeEta = [&](const Poly& p, uint8_t* out) {
    for (size_t i = 0; i < kN; ++i) packed[i] = kEta - p[i];
    packBits(packed, 4, out);
  };
  for (size_t r = 0; r < kL; ++r) encodeEta(s1[r], sk.data() + kSkS1 + r * kPolyEtaSize);
  for (size_t r = 0; r < kK; ++r) encodeEta(s2[r], sk.data() + kSkS2 + r * kPolyEtaSize);
  for (size_t r = 0; r < kK; ++r) {
    for (size_t i = 0; i < kN; ++i) packed[i] = (1 << (field::kD - 1)) - t0[r][i];
    packBits(packed, 13, sk.data() + kSkT0 + r * kPolyT0Size);
  }
  wipe(packed.data(), sizeof(packed));
}

void encodeW1(const VecK& w1, std::span<uint8_t, kW1Bytes> out) {
  for (size_t r = 0; r < kK; ++r) packBits(w1[r], 4, out.data() + r * kPolyW1Size);
}

void encodeSignatureBody(const VecL& z, const VecK& hints,
                         std::span<uint8_t, kSignatureBytes> sig) {
  Poly packed;
  for (size_t r = 0; r < kL; ++r) {
    for (size_t i = 0; i < kN; ++i) packed[i] = kGamma1 - z[r][i];
    packBits(packed, 20, sig.data() + kSigZ + r * kPolyZSize);
  }
  // Hints are public once the signature is accepted: positions of the ones per polynomial,
  // then the running count after each polynomial.
  uint8_t* y = sig.data() + kSigHint;
  std::fill_n(y, kOmega + kK, uint8_t{0});
  size_t index = 0;
  for (size_t r = 0; r < kK; ++r) {
    for (size_t i = 0; i < kN; ++i) {
      if (hints[r][i] != 0) y[index++] = static_cast<uint8_t>(i);
    }
    y[kOmega + r] = static_cast<uint8_t>(index);
  }
}

bool decodeSignatureBody(std::span<const uint8_t, kSignatureBytes> sig, VecL& z, VecK& hints) {
  for (size_t r = 0; r < kL; ++r) {
    unpackBits(sig.data() + kSigZ + r * kPolyZSize, 20, z[r]);
    for (auto& x : z[r]) x = kGamma1 - x;
  }
  const uint8_t* y = sig.data() + kSigHint;
  for (auto& h : hints) h.fill(0);
  size_t index = 0;
  for (size_t r = 0; r < kK; ++r) {
    const size_t limit = y[kOmega + r];
    if (limit < index || limit > static_cast<size_t>(kOmega)) return false;
    const size_t first = index;
    for (; index < limit; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      hints[r][y[index]] = 1;
    }
  }
  for (; index < static_cast<size_t>(kOmega); ++index) {
    if (y[index] != 0) return false;
  }
  return true;
}

}  // namespace morvantile::crypt::mldsa::detail
