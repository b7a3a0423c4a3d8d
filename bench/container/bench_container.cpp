// Pack and Open throughput of unsigned payloads, with and without compression, on text-like
// and random data. Signing costs a fixed few milliseconds per payload and is left out.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "container/payload.h"

namespace {

using morvantile::container::Compression;
using morvantile::container::Metadata;

std::vector<uint8_t> makeData(size_t n, bool text) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> out;
  out.reserve(n + 16);
  if (text) {
    // Real text: the system's C and C++ headers, then synthetic words if they run short.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/include", ec);
         !ec && it != std::filesystem::recursive_directory_iterator() && out.size() < n;
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() != ".h") continue;
      std::ifstream in(it->path(), std::ios::binary);
      out.insert(out.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static const std::string words[] = {"sealed ",   "frame ", "payload ",   "cell ",  "grey ",
                                        "identity ", "chunk ", "container ", "video ", "\n"};
    while (out.size() < n) {
      const std::string& w = words[rng() % std::size(words)];
      out.insert(out.end(), w.begin(), w.end());
    }
    out.resize(n);
  } else {
    out.resize(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// range(0): size in MiB; range(1): 1 = text-like, 0 = random; range(2): 1 = compress.
void BM_Pack(benchmark::State& state) {
  const auto data = makeData(static_cast<size_t>(state.range(0)) << 20, state.range(1) != 0);
  Metadata meta{"bench.bin", {}, 0, state.range(2) ? Compression::Gzip : Compression::Stored};
  size_t packed = 0;
  for (auto _ : state) {
    auto p = morvantile::container::Pack(data, meta);
    if (!p) state.SkipWithError(p.error().text().c_str());
    packed = p->size();
    benchmark::DoNotOptimize(p->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(packed);
}

void BM_Open(benchmark::State& state) {
  const auto data = makeData(static_cast<size_t>(state.range(0)) << 20, state.range(1) != 0);
  Metadata meta{"bench.bin", {}, 0, state.range(2) ? Compression::Gzip : Compression::Stored};
  const auto payload = morvantile::container::Pack(data, meta).value();
  const std::array<uint8_t, 32> zeros{};
  for (auto _ : state) {
    auto p = morvantile::container::Open(payload, zeros);
    if (!p) state.SkipWithError(p.error().text().c_str());
    benchmark::DoNotOptimize(p->Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t text : {1, 0}) {
    for (int64_t compress : {0, 1}) b->Args({64, text, compress});
  }
  b->ArgNames({"MiB", "text", "gzip"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Pack)->Apply(sizes);
BENCHMARK(BM_Open)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
