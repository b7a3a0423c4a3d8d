#include "crypt/pq/mlkem.h"

#include <sodium.h>

#include <cstdlib>
#include <string>

#include "common/endian.h"
#include "crypt/pq/keccak.h"

namespace morvantile::crypt::mlkem {
namespace {

using impl::kK;
using impl::kN;
using impl::Poly;
using impl::PolyVec;

constexpr uint32_t kQ = 3329;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr size_t kPolyBytes = 384;             // ByteEncode12 of one polynomial
constexpr size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr size_t kC1Bytes = kK * 32 * kDu;     // 960
constexpr size_t kPrfBytes = 64 * 2;           // η1 = η2 = 2
static_assert(kVecBytes + 32 == kEncapsulationKeySize);
static_assert(kC1Bytes + 32 * kDv == kCiphertextSize);
static_assert(2 * kVecBytes + 96 == kDecapsulationKeySize);

// Keeps the compiler from reasoning about a mask's value, so that selections built from it
// stay branch-free.
inline uint32_t valueBarrier(uint32_t x) {
#if defined(__GNUC__)
  __asm__ volatile("" : "+r"(x));
#endif
  return x;
}

// ---- Arithmetic mod q, always on fully reduced values, without data-dependent branches ----

// x in [0, 2q) → x mod q.
constexpr uint16_t reduceOnce(uint32_t x) {
  uint32_t r = x - kQ;
  r += (0u - (r >> 31)) & kQ;
  return static_cast<uint16_t>(r);
}

// Barrett: floor(x / q) exactly, for any 32-bit x. The estimate from floor(2^32 / q) is low by
// at most one; one masked correction fixes it.
constexpr uint32_t kBarrett = static_cast<uint32_t>((uint64_t{1} << 32) / kQ);
constexpr uint32_t divQ(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kBarrett) >> 32);
  uint32_t r = x - t * kQ;  // in [0, 2q)
  return t + ((kQ - 1 - r) >> 31);
}
constexpr uint16_t reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((uint64_t{x} * kBarrett) >> 32);
  return reduceOnce(x - t * kQ);
}
constexpr uint16_t mulMod(uint32_t a, uint32_t b) {
  return reduce(a * b);
}
constexpr uint16_t addMod(uint32_t a, uint32_t b) {
  return reduceOnce(a + b);
}
constexpr uint16_t subMod(uint32_t a, uint32_t b) {
  return reduceOnce(a + kQ - b);
}

constexpr uint32_t powMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (uint32_t i = 0; i < e; ++i) r = r * base % kQ;
  return r;
}
constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// ζ^BitRev7(i) and ζ^(2·BitRev7(i)+1) for ζ = 17.
constexpr std::array<uint16_t, 128> makeZetas() {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(powMod(17, bitRev7(i)));
  return z;
}
constexpr std::array<uint16_t, 128> makeGammas() {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(powMod(17, 2 * bitRev7(i) + 1));
  return g;
}
constexpr auto kZetas = makeZetas();
constexpr auto kGammas = makeGammas();
static_assert(kZetas[1] == 1729 && kZetas[2] == 2580 && kZetas[127] == 2154);
static_assert(kGammas[0] == 17 && kGammas[1] == kQ - 17 && kGammas[119] == kQ - 1029 &&
              kGammas[127] == kQ - 2154);

// Compress_d(x) = round(2^d·x / q) mod 2^d; ties cannot occur because q is odd.
constexpr uint16_t compress(uint16_t x, unsigned d) {
  return static_cast<uint16_t>(divQ((uint32_t{x} << d) + kQ / 2) & ((1u << d) - 1));
}
// Decompress_d(y) = round(q·y / 2^d).
constexpr uint16_t decompress(uint16_t y, unsigned d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// The masked forms above, checked exhaustively against plain rounding while compiling.
constexpr bool checkCompression() {
  for (unsigned d : {1u, 4u, 10u}) {
    for (uint32_t x = 0; x < kQ; ++x) {
      uint32_t num = x << d;
      uint32_t want = (num / kQ + ((num % kQ) * 2 > kQ ? 1 : 0)) % (1u << d);
      if (compress(static_cast<uint16_t>(x), d) != want) return false;
    }
    for (uint32_t y = 0; y < (1u << d); ++y) {
      uint32_t num = y * kQ;
      uint32_t want = (num >> d) + (((num % (1u << d)) * 2 >= (1u << d)) ? 1 : 0);
      if (decompress(static_cast<uint16_t>(y), d) != want) return false;
    }
  }
  for (uint32_t x = 0; x < (1u << 24); x += 4093) {
    if (divQ(x) != x / kQ || reduce(x) != x % kQ) return false;
  }
  return divQ(0xFFFFFFFFu) == 0xFFFFFFFFu / kQ && reduce(0xFFFFFFFFu) == 0xFFFFFFFFu % kQ;
}
static_assert(checkCompression());

// ---- NTT ----

void ntt(Poly& f) {
  size_t i = 1;
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i++];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = mulMod(zeta, f.c[j + len]);
        f.c[j + len] = subMod(f.c[j], t);
        f.c[j] = addMod(f.c[j], t);
      }
    }
  }
}

void inverseNtt(Poly& f) {
  size_t i = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < kN; start += 2 * len) {
      const uint32_t zeta = kZetas[i--];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = f.c[j];
        f.c[j] = addMod(t, f.c[j + len]);
        f.c[j + len] = mulMod(zeta, subMod(f.c[j + len], t));
      }
    }
  }
  for (auto& x : f.c) x = mulMod(x, 3303);  // 128^-1 mod q
}

// Σ_j a[j] ∘ b[j] in T_q (MultiplyNTTs summed over the vector). Products are summed before
// one final reduction: each term is below 2^25, so three of them fit in 32 bits.
void innerProduct(Poly& out, const std::array<const Poly*, kK>& a, const PolyVec& b) {
  for (size_t i = 0; i < 128; ++i) {
    const uint32_t gamma = kGammas[i];
    uint32_t c0 = 0, c1 = 0;
    for (size_t j = 0; j < kK; ++j) {
      const uint32_t a0 = a[j]->c[2 * i], a1 = a[j]->c[2 * i + 1];
      const uint32_t b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
      c0 += a0 * b0 + uint32_t{mulMod(a1, b1)} * gamma;
      c1 += a0 * b1 + a1 * b0;
    }
    out.c[2 * i] = reduce(c0);
    out.c[2 * i + 1] = reduce(c1);
  }
}

void addTo(Poly& f, const Poly& g) {
  for (size_t i = 0; i < kN; ++i) f.c[i] = addMod(f.c[i], g.c[i]);
}

// ---- Encodings ----

// ByteEncode_d: coefficient bits little-endian, packed into bytes little-endian.
template <unsigned D>
void encode(const Poly& f, uint8_t* out) {
  uint32_t acc = 0;
  unsigned bits = 0;
  for (size_t i = 0; i < kN; ++i) {
    acc |= uint32_t{f.c[i]} << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d for d < 12 (no reduction needed).
template <unsigned D>
void decode(const uint8_t* in, Poly& f) {
  uint32_t acc = 0;
  unsigned bits = 0;
  for (size_t i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    f.c[i] = static_cast<uint16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
  }
}

// ByteDecode_12 without reduction: the raw 12-bit values.
void decode12Raw(const uint8_t* in, Poly& f) {
  for (size_t i = 0; i < kN / 2; ++i) {
    const uint32_t b0 = in[3 * i], b1 = in[3 * i + 1], b2 = in[3 * i + 2];
    f.c[2 * i] = static_cast<uint16_t>(b0 | ((b1 & 0x0F) << 8));
    f.c[2 * i + 1] = static_cast<uint16_t>((b1 >> 4) | (b2 << 4));
  }
}

void encode12(const Poly& f, uint8_t* out) {
  for (size_t i = 0; i < kN / 2; ++i) {
    const uint32_t a = f.c[2 * i], b = f.c[2 * i + 1];
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// ---- Sampling ----

// SampleNTT(ρ‖j‖i): rejection sampling from SHAKE128. Works on public data only.
void sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i, Poly& out) {
  pq::Keccak xof = pq::Keccak::shake128();
  xof.absorb(rho);
  const uint8_t idx[2] = {j, i};
  xof.absorb(idx);
  std::array<uint8_t, 168 * 3> buf;
  std::span<uint8_t> avail(buf);
  xof.squeeze(avail);
  size_t n = 0;
  size_t pos = 0;
  while (n < kN) {
    if (pos + 3 > avail.size()) {
      avail = std::span<uint8_t>(buf).first(168);
      xof.squeeze(avail);
      pos = 0;
    }
    const uint32_t d1 = avail[pos] | ((uint32_t{avail[pos + 1]} & 0x0F) << 8);
    const uint32_t d2 = (avail[pos + 1] >> 4) | (uint32_t{avail[pos + 2]} << 4);
    pos += 3;
    if (d1 < kQ) out.c[n++] = static_cast<uint16_t>(d1);
    if (d2 < kQ && n < kN) out.c[n++] = static_cast<uint16_t>(d2);
  }
}

// SamplePolyCBD_2(PRF_2(seed, nonce)).
void sampleCbd(const pq::Keccak& seeded, uint8_t nonce, Poly& out) {
  pq::Keccak prf = seeded;
  prf.absorb(std::span<const uint8_t>(&nonce, 1));
  Wiped<std::array<uint8_t, kPrfBytes>> bytes;
  prf.squeeze(bytes.value);
  for (size_t w = 0; w < kPrfBytes / 4; ++w) {
    const uint32_t word = loadLE<uint32_t>(bytes.value.data() + 4 * w);
    // Each 2-bit field now holds the sum of its two bits.
    const uint32_t sums = (word & 0x55555555u) + ((word >> 1) & 0x55555555u);
    for (size_t k = 0; k < 8; ++k) {
      const uint32_t x = (sums >> (4 * k)) & 3;
      const uint32_t y = (sums >> (4 * k + 2)) & 3;
      out.c[8 * w + k] = reduceOnce(x + kQ - y);
    }
  }
}

pq::Keccak prfFor(std::span<const uint8_t, 32> seed) {
  pq::Keccak k = pq::Keccak::shake256();
  k.absorb(seed);
  return k;
}

void expandMatrix(std::span<const uint8_t, 32> rho, std::array<PolyVec, kK>& a) {
  for (size_t i = 0; i < kK; ++i) {
    for (size_t j = 0; j < kK; ++j) {
      sampleNtt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
    }
  }
}

// ---- K-PKE ----

// K-PKE.Encrypt(ek, m, r) into c.
void encrypt(const std::array<PolyVec, kK>& a, const PolyVec& tHat, std::span<const uint8_t, 32> m,
             std::span<const uint8_t, 32> r, std::span<uint8_t, kCiphertextSize> c) {
  Wiped<PolyVec> y, e1, u;
  Wiped<Poly> e2, v, mu;
  const pq::Keccak prf = prfFor(r);
  uint8_t nonce = 0;
  for (auto& p : y.value) sampleCbd(prf, nonce++, p);
  for (auto& p : e1.value) sampleCbd(prf, nonce++, p);
  sampleCbd(prf, nonce, e2.value);
  for (auto& p : y.value) ntt(p);

  for (size_t i = 0; i < kK; ++i) {
    // Row i of Âᵀ is column i of Â.
    innerProduct(u.value[i], {&a[0][i], &a[1][i], &a[2][i]}, y.value);
    inverseNtt(u.value[i]);
    addTo(u.value[i], e1.value[i]);
  }
  innerProduct(v.value, {&tHat[0], &tHat[1], &tHat[2]}, y.value);
  inverseNtt(v.value);
  addTo(v.value, e2.value);
  for (size_t i = 0; i < kN; ++i) {
    const uint16_t bit = (m[i / 8] >> (i % 8)) & 1;
    mu.value.c[i] = static_cast<uint16_t>((0u - bit) & ((kQ + 1) / 2));  // Decompress_1
  }
  addTo(v.value, mu.value);

  for (size_t i = 0; i < kK; ++i) {
    for (auto& x : u.value[i].c) x = compress(x, kDu);
    encode<kDu>(u.value[i], c.data() + i * 32 * kDu);
  }
  for (auto& x : v.value.c) x = compress(x, kDv);
  encode<kDv>(v.value, c.data() + kC1Bytes);
}

// K-PKE.Decrypt(dk_PKE, c) into m.
void decrypt(const PolyVec& sHat, std::span<const uint8_t, kCiphertextSize> c,
             std::span<uint8_t, 32> m) {
  Wiped<PolyVec> u;
  Wiped<Poly> v, w;
  for (size_t i = 0; i < kK; ++i) {
    decode<kDu>(c.data() + i * 32 * kDu, u.value[i]);
    for (auto& x : u.value[i].c) x = decompress(x, kDu);
    ntt(u.value[i]);
  }
  decode<kDv>(c.data() + kC1Bytes, v.value);
  for (auto& x : v.value.c) x = decompress(x, kDv);
  innerProduct(w.value, {&sHat[0], &sHat[1], &sHat[2]}, u.value);
  inverseNtt(w.value);
  for (size_t i = 0; i < kN; ++i) w.value.c[i] = compress(subMod(v.value.c[i], w.value.c[i]), 1);
  encode<1>(w.value, m.data());
}

bool allBelowQ(std::span<const uint8_t> encoded) {
  Poly p;
  for (size_t i = 0; i < kK; ++i) {
    decode12Raw(encoded.data() + i * kPolyBytes, p);
    for (uint16_t x : p.c) {
      if (x >= kQ) return false;
    }
  }
  return true;
}

Encapsulation encapsulateWith(std::span<const uint8_t, 32> m, const std::array<PolyVec, kK>& a,
                              const PolyVec& tHat, std::span<const uint8_t, 32> hash) {
  // (K, r) = G(m‖H(ek))
  SecretArray<64> kr;
  pq::Keccak g = pq::Keccak::sha3_512();
  g.absorb(m);
  g.absorb(hash);
  g.squeeze(kr.span());
  Encapsulation out{{}, SecretArray<kSharedSecretSize>(kr.span().first<32>())};
  encrypt(a, tHat, m, kr.span().last<32>(), out.ciphertext);
  return out;
}

void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no secure random source: nothing safe can continue
}

}  // namespace

// Access to the cached parts of keys for the free functions below.
struct KeyParts {
  static const std::array<PolyVec, kK>& matrix(const EncapsulationKey& ek) { return ek.matrix_; }
  static const PolyVec& tHat(const EncapsulationKey& ek) { return ek.tHat_; }
  static std::span<const uint8_t, 32> hash(const EncapsulationKey& ek) { return ek.hash_; }
  static const PolyVec& sHat(const DecapsulationKey& dk) { return dk.sHat_; }
};

void EncapsulationKey::expand() {
  pq::sha3_256(bytes_, hash_);
  expandMatrix(std::span<const uint8_t, 32>(bytes_.data() + kVecBytes, 32), matrix_);
}

Result<EncapsulationKey> EncapsulationKey::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() != kEncapsulationKeySize) {
    return fail(ErrInvalidKey, "length " + std::to_string(bytes.size()) + ", want " +
                                   std::to_string(kEncapsulationKeySize));
  }
  if (!allBelowQ(bytes.first(kVecBytes))) return fail(ErrInvalidKey, "coefficient not below q");
  EncapsulationKey ek;
  std::copy(bytes.begin(), bytes.end(), ek.bytes_.begin());
  for (size_t i = 0; i < kK; ++i) decode12Raw(ek.bytes_.data() + i * kPolyBytes, ek.tHat_[i]);
  ek.expand();
  return ek;
}

DecapsulationKey::~DecapsulationKey() {
  wipe(&sHat_, sizeof(sHat_));
}

DecapsulationKey DecapsulationKey::fromSeed(std::span<const uint8_t, kSeedSize> seed) {
  DecapsulationKey key;
  // (ρ, σ) = G(d‖k)
  SecretArray<64> rhoSigma;
  pq::Keccak g = pq::Keccak::sha3_512();
  g.absorb(seed.first<32>());
  const uint8_t k = kK;
  g.absorb(std::span<const uint8_t>(&k, 1));
  g.squeeze(rhoSigma.span());
  const auto rho = rhoSigma.span().first<32>();

  EncapsulationKey& ek = key.ek_;
  expandMatrix(rho, ek.matrix_);
  Wiped<PolyVec> e;
  const pq::Keccak prf = prfFor(rhoSigma.span().last<32>());
  uint8_t nonce = 0;
  for (auto& p : key.sHat_) sampleCbd(prf, nonce++, p);
  for (auto& p : e.value) sampleCbd(prf, nonce++, p);
  for (auto& p : key.sHat_) ntt(p);
  for (auto& p : e.value) ntt(p);
  for (size_t i = 0; i < kK; ++i) {
    innerProduct(ek.tHat_[i], {&ek.matrix_[i][0], &ek.matrix_[i][1], &ek.matrix_[i][2]}, key.sHat_);
    addTo(ek.tHat_[i], e.value[i]);
    encode12(ek.tHat_[i], ek.bytes_.data() + i * kPolyBytes);
  }
  std::copy(rho.begin(), rho.end(), ek.bytes_.begin() + kVecBytes);
  pq::sha3_256(ek.bytes_, ek.hash_);

  // dk = dk_PKE‖ek‖H(ek)‖z
  uint8_t* dk = key.dk_.data();
  for (size_t i = 0; i < kK; ++i) encode12(key.sHat_[i], dk + i * kPolyBytes);
  std::copy(ek.bytes_.begin(), ek.bytes_.end(), dk + kVecBytes);
  std::copy(ek.hash_.begin(), ek.hash_.end(), dk + kVecBytes + kEncapsulationKeySize);
  std::copy(seed.begin() + 32, seed.end(), dk + kVecBytes + kEncapsulationKeySize + 32);
  return key;
}

Result<DecapsulationKey> DecapsulationKey::fromSeedBytes(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) {
    return fail(ErrInvalidSeed,
                "length " + std::to_string(seed.size()) + ", want " + std::to_string(kSeedSize));
  }
  return fromSeed(seed.first<kSeedSize>());
}

Result<DecapsulationKey> DecapsulationKey::fromExpanded(std::span<const uint8_t> dk) {
  if (dk.size() != kDecapsulationKeySize) {
    return fail(ErrInvalidDecapsulationKey, "length " + std::to_string(dk.size()) + ", want " +
                                                std::to_string(kDecapsulationKeySize));
  }
  auto ek = EncapsulationKey::parse(dk.subspan(kVecBytes, kEncapsulationKeySize));
  if (!ek)
    return fail(Error::detailWrapping(ErrInvalidDecapsulationKey, ek.error().text(), ek.error()));
  const auto stored = dk.subspan(kVecBytes + kEncapsulationKeySize, 32);
  if (!constantTimeEqual(stored, ek->hash_)) {
    return fail(ErrInvalidDecapsulationKey, "stored H(ek) does not match ek");
  }
  DecapsulationKey key;
  key.ek_ = std::move(*ek);
  std::copy(dk.begin(), dk.end(), key.dk_.data());
  // ByteDecode_12 reduces modulo q; raw values are below 2^12 < 2q.
  for (size_t i = 0; i < kK; ++i) {
    decode12Raw(key.dk_.data() + i * kPolyBytes, key.sHat_[i]);
    for (auto& x : key.sHat_[i].c) x = reduceOnce(x);
  }
  return key;
}

Encapsulation encapsulateDeterministic(const EncapsulationKey& ek, std::span<const uint8_t, 32> m) {
  return encapsulateWith(m, KeyParts::matrix(ek), KeyParts::tHat(ek), KeyParts::hash(ek));
}

Encapsulation encapsulate(const EncapsulationKey& ek) {
  ensureSodium();
  SecretArray<kMessageSize> m;
  randombytes_buf(m.data(), m.size());
  return encapsulateDeterministic(ek, m.span());
}

SecretArray<kSharedSecretSize> decapsulate(const DecapsulationKey& key,
                                           std::span<const uint8_t, kCiphertextSize> c) {
  const auto dk = key.expanded();
  const EncapsulationKey& ek = key.encapsulationKey();
  const auto h = dk.subspan<kVecBytes + kEncapsulationKeySize, 32>();
  const auto z = dk.subspan<kVecBytes + kEncapsulationKeySize + 32, 32>();

  SecretArray<kMessageSize> m;
  decrypt(KeyParts::sHat(key), c, m.span());

  // (K', r') = G(m'‖h)
  SecretArray<64> kr;
  pq::Keccak g = pq::Keccak::sha3_512();
  g.absorb(m.span());
  g.absorb(h);
  g.squeeze(kr.span());

  // K̄ = J(z‖c)
  SecretArray<kSharedSecretSize> rejected;
  pq::Keccak j = pq::Keccak::shake256();
  j.absorb(z);
  j.absorb(c);
  j.squeeze(rejected.span());

  std::array<uint8_t, kCiphertextSize> reencrypted;
  encrypt(KeyParts::matrix(ek), KeyParts::tHat(ek), m.span(), kr.span().last<32>(), reencrypted);

  // Constant-time c ≠ c′ and selection of K̄ over K′.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= uint32_t{c[i]} ^ reencrypted[i];
  const uint32_t differs = valueBarrier((diff + 0xFFu) >> 8);  // 1 iff any byte differed
  const uint8_t mask = static_cast<uint8_t>(0u - differs);
  SecretArray<kSharedSecretSize> out;
  for (size_t i = 0; i < kSharedSecretSize; ++i) {
    out[i] = static_cast<uint8_t>(kr[i] ^ (mask & (kr[i] ^ rejected[i])));
  }
  wipe(reencrypted);
  return out;
}

Result<SecretArray<kSharedSecretSize>> decapsulateBytes(const DecapsulationKey& dk,
                                                        std::span<const uint8_t> c) {
  if (c.size() != kCiphertextSize) {
    return fail(ErrInvalidCiphertext,
                "length " + std::to_string(c.size()) + ", want " + std::to_string(kCiphertextSize));
  }
  return decapsulate(dk, c.first<kCiphertextSize>());
}

}  // namespace morvantile::crypt::mlkem
