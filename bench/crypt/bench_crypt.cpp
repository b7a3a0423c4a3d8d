// Costs of the container cryptography: XChaCha20-Poly1305 on 64 KiB chunks, Argon2id with the
// default settings, and Seal / Open of 256 MiB in hybrid mode.
//
// `bench_crypt --peak-memory` instead seals 256 MiB once and reports the peak resident memory
// of sealing relative to the input size (run it on its own: the peak is per process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "crypt/primitives.h"
#include "crypt/stream.h"

namespace {

using namespace morvantile::crypt;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBig = 256u * 1024 * 1024;

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

void BM_XChaCha20Poly1305Seal64KiB(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 1), nonce(24, 2), ad(37, 3), plain = randomBytes(kChunk);
  std::vector<uint8_t> out(kChunk + kAeadTagSize);
  for (auto _ : state) {
    aeadSeal(std::span<const uint8_t, 32>(key.data(), 32),
             std::span<const uint8_t, 24>(nonce.data(), 24), plain, ad, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_XChaCha20Poly1305Seal64KiB);

void BM_XChaCha20Poly1305Open64KiB(benchmark::State& state) {
  const std::vector<uint8_t> key(32, 1), nonce(24, 2), ad(37, 3), plain = randomBytes(kChunk);
  std::vector<uint8_t> sealed(kChunk + kAeadTagSize), out(kChunk);
  const std::span<const uint8_t, 32> k(key.data(), 32);
  const std::span<const uint8_t, 24> n(nonce.data(), 24);
  aeadSeal(k, n, plain, ad, sealed);
  for (auto _ : state) {
    if (!aeadOpen(k, n, sealed, ad, out)) state.SkipWithError("did not authenticate");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_XChaCha20Poly1305Open64KiB);

void BM_Argon2id128MiB3Passes4Lanes(benchmark::State& state) {
  const std::vector<uint8_t> pass(16, 'p'), salt(16, 's');
  std::vector<uint8_t> out(32);
  for (auto _ : state) {
    if (!argon2id(pass, salt, {3, 131072, 4}, out)) state.SkipWithError("argon2id failed");
  }
}
BENCHMARK(BM_Argon2id128MiB3Passes4Lanes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

struct Hybrid {
  PrivateIdentity identity = *GenerateIdentity();
  std::vector<uint8_t> plain = randomBytes(kBig);
};

Hybrid& hybrid() {
  static Hybrid h;
  return h;
}

void BM_SealHybrid256MiB(benchmark::State& state) {
  Hybrid& h = hybrid();
  SealOptions options;
  options.Recipient = h.identity.Public();
  for (auto _ : state) {
    auto sealed = Seal(h.plain, options);
    if (!sealed) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_SealHybrid256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpenHybrid256MiB(benchmark::State& state) {
  Hybrid& h = hybrid();
  SealOptions options;
  options.Recipient = h.identity.Public();
  const std::vector<uint8_t> sealed = *Seal(h.plain, options);
  for (auto _ : state) {
    auto opened = Open(sealed, {}, &h.identity);
    if (!opened) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_OpenHybrid256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int peakMemory() {
  auto identity = GenerateIdentity();
  const std::vector<uint8_t> plain = randomBytes(kBig);
  const long before = maxRssKiB();
  SealOptions options;
  options.Recipient = identity->Public();
  auto sealed = Seal(plain, options);
  if (!sealed) return 1;
  const long after = maxRssKiB();
  const double input = static_cast<double>(kBig) / 1024.0;
  std::printf("input %.0f MiB, container %.1f MiB\n", input / 1024.0,
              static_cast<double>(sealed->size()) / (1024.0 * 1024.0));
  std::printf("peak RSS before sealing %.1f MiB, after %.1f MiB\n", before / 1024.0,
              after / 1024.0);
  std::printf("peak growth while sealing: %.3f x input; whole-process peak: %.3f x input\n",
              static_cast<double>(after - before) / input, static_cast<double>(after) / input);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peak-memory") == 0) return peakMemory();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
