#include "crypt/pq/mldsa.h"

#include <sodium.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>

#include "crypt/pq/keccak.h"
#include "crypt/pq/mldsa_field.h"
#include "crypt/pq/mldsa_poly.h"

namespace morvantile::crypt::mldsa {
namespace {

using namespace detail;
using Parts = std::initializer_list<std::span<const uint8_t>>;

static_assert(kPublicKeySize == kPublicKeyBytes && kPrivateKeySize == kPrivateKeyBytes &&
              kSignatureSize == kSignatureBytes);

// κ is written as two bytes; the loop stops before the counter would wrap. Reaching the bound
// takes about 13 000 rejections in a row, which an honest key never meets.
constexpr uint32_t kMaxKappa = 0x10000 - kL;

void shake256(Parts parts, std::span<uint8_t> out) {
  pq::Keccak h = pq::Keccak::shake256();
  for (auto part : parts) h.absorb(part);
  h.squeeze(out);
}

// Public and secret values derived from a private key for signing, all wiped afterwards.
struct SigningState {
  Matrix a;
  VecL s1Hat, y, yHat, z;
  VecK s2Hat, t0Hat, w, w1, cs2, ct0, hints;
  Poly c, cHat;
  std::array<uint8_t, 64> mu, rhoPrimePrime;
  std::array<uint8_t, kW1Bytes> w1Bytes;
  std::array<uint8_t, kCTildeSize> cTilde;

  SigningState() = default;
  SigningState(const SigningState&) = delete;
  SigningState& operator=(const SigningState&) = delete;
  ~SigningState() { wipe(this, sizeof(*this)); }
};

template <size_t n>
void nttAll(std::array<Poly, n>& v) {
  for (auto& p : v) ntt(p);
}

// All ones when some coefficient of v (each centered, magnitude below 2^30) reaches bound.
template <size_t n>
int32_t normReaches(const std::array<Poly, n>& v, int32_t bound) {
  int32_t over = 0;
  for (const auto& p : v) {
    for (int32_t x : p) over |= (bound - 1) - field::absolute(x);
  }
  return field::negativeMask(over);
}

// t = NTT^-1(Â ∘ NTT(s1)) + s2, split by Power2Round.
void computeT(const Matrix& a, const VecL& s1, const VecK& s2, VecK& t1, VecK& t0) {
  auto work = std::make_unique<Wiped<std::pair<VecL, VecK>>>();
  auto& [s1Hat, t] = work->value;
  s1Hat = s1;
  nttAll(s1Hat);
  multiplyMatrix(a, s1Hat, t);
  for (size_t r = 0; r < kK; ++r) {
    inverseNtt(t[r]);
    for (size_t i = 0; i < kN; ++i) t[r][i] = field::freeze(t[r][i] + s2[r][i]);
  }
  detail::power2Round(t, t1, t0);
}

// μ = H(tr ‖ M', 64) over the concatenation of mprime's parts (M' need not be copied together).
std::array<uint8_t, 64> representative(std::span<const uint8_t, 64> tr, Parts mprime) {
  std::array<uint8_t, 64> mu;
  pq::Keccak h = pq::Keccak::shake256();
  h.absorb(tr);
  for (auto part : mprime) h.absorb(part);
  h.squeeze(mu);
  return mu;
}

// Sign_internal from the message representative μ on.
Result<Signature> signMuInternal(std::span<const uint8_t, kPrivateKeySize> sk,
                                 std::span<const uint8_t, 64> mu,
                                 std::span<const uint8_t, 32> rnd) {
  auto state = std::make_unique<SigningState>();
  SigningState& st = *state;
  {
    auto secrets = std::make_unique<Wiped<std::pair<VecL, VecK>>>();
    auto& [s1, s2] = secrets->value;
    decodeSecretVectors(sk, s1, s2, st.t0Hat);  // range checked when the key was made
    st.s1Hat = s1;
    st.s2Hat = s2;
  }
  nttAll(st.s1Hat);
  nttAll(st.s2Hat);
  nttAll(st.t0Hat);
  expandA(sk.subspan<kSkRho, 32>(), st.a);

  std::copy(mu.begin(), mu.end(), st.mu.begin());
  shake256({sk.subspan<kSkKey, 32>(), rnd, st.mu}, st.rhoPrimePrime);

  Signature sig{};
  for (uint32_t kappa = 0;; kappa += kL) {
    // Unreachable for a key that passed construction; fail rather than wrap κ.
    if (kappa > kMaxKappa) return fail(Error::plain("mldsa: signing found no signature"));
    expandMask(st.rhoPrimePrime, static_cast<uint16_t>(kappa), st.y);
    st.yHat = st.y;
    nttAll(st.yHat);
    multiplyMatrix(st.a, st.yHat, st.w);
    for (size_t r = 0; r < kK; ++r) {
      inverseNtt(st.w[r]);
      freeze(st.w[r]);
      for (size_t i = 0; i < kN; ++i) st.w1[r][i] = field::highBits<kGamma2>(st.w[r][i]);
    }
    encodeW1(st.w1, st.w1Bytes);
    shake256({st.mu, st.w1Bytes}, st.cTilde);
    sampleInBall(st.cTilde, st.c);
    st.cHat = st.c;
    ntt(st.cHat);

    // z = y + c·s1, centered.
    for (size_t r = 0; r < kL; ++r) {
      multiplyPointwise(st.cHat, st.s1Hat[r], st.z[r]);
      inverseNtt(st.z[r]);
      for (size_t i = 0; i < kN; ++i) {
        st.z[r][i] = field::centered(field::freeze(st.z[r][i] + st.y[r][i]));
      }
    }
    // w − c·s2 in [0, q), kept in w; its low bits go into the r0 check.
    int32_t lowOver = 0;
    for (size_t r = 0; r < kK; ++r) {
      multiplyPointwise(st.cHat, st.s2Hat[r], st.cs2[r]);
      inverseNtt(st.cs2[r]);
      for (size_t i = 0; i < kN; ++i) {
        const int32_t v = field::freeze(st.w[r][i] - st.cs2[r][i]);
        st.w[r][i] = v;
        lowOver |= (kGamma2 - kBeta - 1) - field::absolute(field::lowBits<kGamma2>(v));
      }
    }
    const int32_t reject = normReaches(st.z, kGamma1 - kBeta) | field::negativeMask(lowOver);
    if (reject != 0) continue;

    for (size_t r = 0; r < kK; ++r) {
      multiplyPointwise(st.cHat, st.t0Hat[r], st.ct0[r]);
      inverseNtt(st.ct0[r]);
      for (size_t i = 0; i < kN; ++i) st.ct0[r][i] = field::centered(field::freeze(st.ct0[r][i]));
    }
    // h = MakeHint(−c·t0, w − c·s2 + c·t0).
    int32_t ones = 0;
    for (size_t r = 0; r < kK; ++r) {
      for (size_t i = 0; i < kN; ++i) {
        const int32_t withCt0 = field::freeze(st.w[r][i] + st.ct0[r][i]);
        st.hints[r][i] = field::makeHint<kGamma2>(withCt0, st.w[r][i]);
        ones += st.hints[r][i];
      }
    }
    const int32_t tooManyHints = field::negativeMask(kOmega - ones);
    if ((normReaches(st.ct0, kGamma2) | tooManyHints) != 0) continue;

    std::copy(st.cTilde.begin(), st.cTilde.end(), sig.begin());
    encodeSignatureBody(st.z, st.hints, sig);
    return sig;
  }
}

// Verify_internal from the message representative μ on.
bool verifyMuInternal(const PublicKey& pk, std::span<const uint8_t, 64> mu,
                      std::span<const uint8_t> signature) {
  if (signature.size() != kSignatureSize) return false;
  const auto sig = signature.first<kSignatureSize>();
  auto work = std::make_unique<SigningState>();  // reuses the layout; nothing here is secret
  SigningState& st = *work;
  if (!decodeSignatureBody(sig, st.z, st.hints)) return false;
  if (normReaches(st.z, kGamma1 - kBeta) != 0) return false;

  const auto pkBytes = pk.bytes();
  decodePublicKey(pkBytes, st.w1);  // t1
  expandA(pkBytes.first<32>(), st.a);
  std::copy(mu.begin(), mu.end(), st.mu.begin());
  std::copy_n(sig.begin(), kCTildeSize, st.cTilde.begin());
  sampleInBall(st.cTilde, st.cHat);
  ntt(st.cHat);

  st.yHat = st.z;
  nttAll(st.yHat);
  multiplyMatrix(st.a, st.yHat, st.w);
  for (size_t r = 0; r < kK; ++r) {
    Poly& t1 = st.w1[r];
    for (auto& x : t1) x <<= field::kD;
    ntt(t1);
    multiplyPointwise(st.cHat, t1, st.ct0[r]);
    for (size_t i = 0; i < kN; ++i) st.w[r][i] -= st.ct0[r][i];
    inverseNtt(st.w[r]);
    freeze(st.w[r]);
    for (size_t i = 0; i < kN; ++i) {
      st.w1[r][i] = field::useHint<kGamma2>(st.hints[r][i] != 0, st.w[r][i]);
    }
  }
  encodeW1(st.w1, st.w1Bytes);
  std::array<uint8_t, kCTildeSize> recomputed;
  shake256({st.mu, st.w1Bytes}, recomputed);
  return constantTimeEqual(recomputed, st.cTilde);
}

std::array<uint8_t, 2> contextPrefix(std::span<const uint8_t> context) {
  return {0, static_cast<uint8_t>(context.size())};
}

}  // namespace

PublicKey PublicKey::fromBytes(std::span<const uint8_t, kPublicKeySize> bytes) {
  PublicKey pk;
  std::copy(bytes.begin(), bytes.end(), pk.bytes_.begin());
  shake256({bytes}, pk.tr_);
  return pk;
}

Result<PublicKey> PublicKey::parse(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPublicKeySize) {
    return fail(ErrInvalidKey, "want " + std::to_string(kPublicKeySize) + " bytes, got " +
                                   std::to_string(bytes.size()));
  }
  return fromBytes(bytes.first<kPublicKeySize>());
}

PrivateKey PrivateKey::fromSeed(std::span<const uint8_t, kSeedSize> xi) {
  PrivateKey key;
  auto work = std::make_unique<Wiped<std::tuple<Matrix, VecL, VecK, VecK, VecK>>>();
  auto& [a, s1, s2, t1, t0] = work->value;
  SecretArray<128> seeds;
  const uint8_t dimensions[2] = {static_cast<uint8_t>(kK), static_cast<uint8_t>(kL)};
  shake256({xi, dimensions}, seeds.span());
  const auto rho = seeds.span().subspan<0, 32>();
  const auto rhoPrime = seeds.span().subspan<32, 64>();
  const auto secret = seeds.span().subspan<96, 32>();

  expandA(rho, a);
  expandS(rhoPrime, s1, s2);
  computeT(a, s1, s2, t1, t0);

  std::array<uint8_t, kPublicKeySize> pk;
  encodePublicKey(rho, t1, pk);
  key.publicKey_ = PublicKey::fromBytes(pk);

  const auto sk = key.expanded_.span();
  std::copy(rho.begin(), rho.end(), sk.begin() + kSkRho);
  std::copy(secret.begin(), secret.end(), sk.begin() + kSkKey);
  const auto tr = key.publicKey_.hash();
  std::copy(tr.begin(), tr.end(), sk.begin() + kSkTr);
  encodeSecretVectors(s1, s2, t0, sk);
  return key;
}

Result<PrivateKey> PrivateKey::fromExpanded(std::span<const uint8_t> bytes) {
  if (bytes.size() != kPrivateKeySize) {
    return fail(ErrInvalidPrivateKey, "want " + std::to_string(kPrivateKeySize) + " bytes, got " +
                                          std::to_string(bytes.size()));
  }
  PrivateKey key;
  std::copy(bytes.begin(), bytes.end(), key.expanded_.data());
  const auto sk = std::span<const uint8_t, kPrivateKeySize>(key.expanded_.span());

  auto work = std::make_unique<Wiped<std::tuple<Matrix, VecL, VecK, VecK, VecK, VecK>>>();
  auto& [a, s1, s2, t0, t1, t0Again] = work->value;
  if (!decodeSecretVectors(sk, s1, s2, t0)) {
    return fail(ErrInvalidPrivateKey, "secret coefficient out of range");
  }
  const auto rho = sk.subspan<kSkRho, 32>();
  expandA(rho, a);
  computeT(a, s1, s2, t1, t0Again);

  std::array<uint8_t, kPublicKeySize> pk;
  encodePublicKey(rho, t1, pk);
  key.publicKey_ = PublicKey::fromBytes(pk);

  // The key must be the one its own seeds describe: t0 as recomputed, tr = H(pk).
  int32_t differ = 0;
  for (size_t r = 0; r < kK; ++r) {
    for (size_t i = 0; i < kN; ++i) differ |= t0[r][i] ^ t0Again[r][i];
  }
  const auto tr = key.publicKey_.hash();
  const bool trMatches = constantTimeEqual(tr, sk.subspan(kSkTr, tr.size()));
  if (differ != 0 || !trMatches) {
    return fail(ErrInvalidPrivateKey, "t0 or tr does not match the key's own seeds");
  }
  return key;
}

Result<Signature> sign(const PrivateKey& sk, std::span<const uint8_t> message,
                       std::span<const uint8_t> context) {
  if (context.size() > kMaxContextSize) return fail(ErrContextTooLong);
  if (sodium_init() < 0) return fail(Error::plain("mldsa: random source unavailable"));
  SecretArray<32> rnd;
  randombytes_buf(rnd.data(), rnd.size());
  return signWithRandomness(sk, message, context, rnd.span());
}

Result<Signature> signWithRandomness(const PrivateKey& sk, std::span<const uint8_t> message,
                                     std::span<const uint8_t> context,
                                     std::span<const uint8_t, 32> rnd) {
  if (context.size() > kMaxContextSize) return fail(ErrContextTooLong);
  const auto prefix = contextPrefix(context);
  return signMuInternal(sk.expanded(),
                        representative(sk.publicKey().hash(), {prefix, context, message}), rnd);
}

Result<Signature> signInternal(const PrivateKey& sk, std::span<const uint8_t> mprime,
                               std::span<const uint8_t, 32> rnd) {
  return signMuInternal(sk.expanded(), representative(sk.publicKey().hash(), {mprime}), rnd);
}

bool verify(const PublicKey& pk, std::span<const uint8_t> message, std::span<const uint8_t> context,
            std::span<const uint8_t> signature) {
  if (context.size() > kMaxContextSize) return false;
  const auto prefix = contextPrefix(context);
  return verifyMuInternal(pk, representative(pk.hash(), {prefix, context, message}), signature);
}

bool verifyInternal(const PublicKey& pk, std::span<const uint8_t> mprime,
                    std::span<const uint8_t> signature) {
  return verifyMuInternal(pk, representative(pk.hash(), {mprime}), signature);
}

Result<MessageHasher> MessageHasher::New(std::span<const uint8_t, 64> tr,
                                         std::span<const uint8_t> context) {
  if (context.size() > kMaxContextSize) return fail(ErrContextTooLong);
  MessageHasher hasher;
  hasher.sponge_.absorb(tr);
  hasher.sponge_.absorb(contextPrefix(context));
  hasher.sponge_.absorb(context);
  return hasher;
}

void MessageHasher::update(std::span<const uint8_t> piece) {
  sponge_.absorb(piece);
}

std::array<uint8_t, 64> MessageHasher::final() {
  std::array<uint8_t, 64> mu;
  sponge_.squeeze(mu);
  return mu;
}

Result<Signature> signMu(const PrivateKey& sk, std::span<const uint8_t, 64> mu) {
  if (sodium_init() < 0) return fail(Error::plain("mldsa: random source unavailable"));
  SecretArray<32> rnd;
  randombytes_buf(rnd.data(), rnd.size());
  return signMuInternal(sk.expanded(), mu, rnd.span());
}

Result<Signature> signMuWithRandomness(const PrivateKey& sk, std::span<const uint8_t, 64> mu,
                                       std::span<const uint8_t, 32> rnd) {
  return signMuInternal(sk.expanded(), mu, rnd);
}

bool verifyMu(const PublicKey& pk, std::span<const uint8_t, 64> mu,
              std::span<const uint8_t> signature) {
  return verifyMuInternal(pk, mu, signature);
}

}  // namespace morvantile::crypt::mldsa
