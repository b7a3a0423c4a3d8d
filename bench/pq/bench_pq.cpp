// Timings of the post-quantum library: ML-KEM-768 key encapsulation, ML-DSA-65 signatures and
// the Keccak functions under both.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypt/pq/keccak.h"
#include "crypt/pq/mldsa.h"
#include "crypt/pq/mlkem.h"

namespace {

using namespace morvantile::crypt;

std::array<uint8_t, mlkem::kSeedSize> benchSeed() {
  std::array<uint8_t, mlkem::kSeedSize> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 1);
  return seed;
}

void BM_MlKem768KeyGen(benchmark::State& state) {
  auto seed = benchSeed();
  for (auto _ : state) {
    auto dk = mlkem::DecapsulationKey::fromSeed(seed);
    benchmark::DoNotOptimize(dk.expanded().data());
    seed[0]++;
  }
}
BENCHMARK(BM_MlKem768KeyGen);

// Parsing an encapsulation key read from outside (modulus check, H(ek), matrix expansion).
void BM_MlKem768ParseEncapsulationKey(benchmark::State& state) {
  auto dk = mlkem::DecapsulationKey::fromSeed(benchSeed());
  auto bytes = dk.encapsulationKey().bytes();
  for (auto _ : state) {
    auto ek = mlkem::EncapsulationKey::parse(bytes);
    benchmark::DoNotOptimize(ek->bytes().data());
  }
}
BENCHMARK(BM_MlKem768ParseEncapsulationKey);

void BM_MlKem768Encaps(benchmark::State& state) {
  auto dk = mlkem::DecapsulationKey::fromSeed(benchSeed());
  for (auto _ : state) {
    auto e = mlkem::encapsulate(dk.encapsulationKey());
    benchmark::DoNotOptimize(e.ciphertext.data());
  }
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  auto dk = mlkem::DecapsulationKey::fromSeed(benchSeed());
  auto e = mlkem::encapsulate(dk.encapsulationKey());
  for (auto _ : state) {
    auto k = mlkem::decapsulate(dk, e.ciphertext);
    benchmark::DoNotOptimize(k.data());
  }
}
BENCHMARK(BM_MlKem768Decaps);

// The whole receiving side from the stored seed: key expansion then decapsulation.
void BM_MlKem768SeedThenDecaps(benchmark::State& state) {
  auto seed = benchSeed();
  auto dk0 = mlkem::DecapsulationKey::fromSeed(seed);
  auto e = mlkem::encapsulate(dk0.encapsulationKey());
  for (auto _ : state) {
    auto dk = mlkem::DecapsulationKey::fromSeed(seed);
    auto k = mlkem::decapsulate(dk, e.ciphertext);
    benchmark::DoNotOptimize(k.data());
  }
}
BENCHMARK(BM_MlKem768SeedThenDecaps);

std::array<uint8_t, mldsa::kSeedSize> mldsaSeed(uint64_t n) {
  std::array<uint8_t, mldsa::kSeedSize> seed{};
  for (size_t i = 0; i < 8; ++i) seed[i] = static_cast<uint8_t>(n >> (8 * i));
  return seed;
}

void BM_MlDsa65KeyGen(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) {
    mldsa::PrivateKey sk = mldsa::PrivateKey::fromSeed(mldsaSeed(n++));
    benchmark::DoNotOptimize(sk.publicKey().bytes().data());
  }
}
BENCHMARK(BM_MlDsa65KeyGen);

// Hedged signing of a 32-byte digest, the form the container signs; the number of rejection
// rounds varies with the fresh randomness, so the median is the figure to read.
void BM_MlDsa65Sign(benchmark::State& state) {
  const mldsa::PrivateKey sk = mldsa::PrivateKey::fromSeed(mldsaSeed(1));
  const std::vector<uint8_t> message(32, 0x5a);
  for (auto _ : state) {
    auto sig = mldsa::sign(sk, message, {});
    benchmark::DoNotOptimize(sig->data());
  }
}
BENCHMARK(BM_MlDsa65Sign);

void BM_MlDsa65Verify(benchmark::State& state) {
  const mldsa::PrivateKey sk = mldsa::PrivateKey::fromSeed(mldsaSeed(2));
  const std::vector<uint8_t> message(32, 0x5a);
  const auto sig = mldsa::sign(sk, message, {});
  for (auto _ : state) {
    bool ok = mldsa::verify(sk.publicKey(), message, {}, *sig);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_MlDsa65Verify);

void BM_KeccakF1600(benchmark::State& state) {
  std::array<uint64_t, 25> s{};
  for (auto _ : state) {
    pq::keccakF1600(s);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_KeccakF1600);

template <void (*Fn)(std::span<const uint8_t>, std::span<uint8_t>)>
void BM_ShakeSqueeze(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  const std::array<uint8_t, 32> in{};
  for (auto _ : state) {
    Fn(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ShakeSqueeze<pq::shake128>)->Name("BM_Shake128Output")->Arg(64 << 10);
BENCHMARK(BM_ShakeSqueeze<pq::shake256>)->Name("BM_Shake256Output")->Arg(64 << 10);

template <pq::Keccak (*Make)()>
void BM_ShakeAbsorb(benchmark::State& state) {
  std::vector<uint8_t> in(static_cast<size_t>(state.range(0)), 0x5a);
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    pq::Keccak k = Make();
    k.absorb(in);
    k.squeeze(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ShakeAbsorb<pq::Keccak::shake128>)->Name("BM_Shake128Input")->Arg(64 << 10);
BENCHMARK(BM_ShakeAbsorb<pq::Keccak::shake256>)->Name("BM_Shake256Input")->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
