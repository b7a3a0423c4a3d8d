// Throughput of the FEC layer per channel profile: the inter-frame Reed-Solomon encode alone,
// the whole encoder, and the decoder on clean and on damaged frames. Bytes are payload bytes.
#include <benchmark/benchmark.h>

#include <array>
#include <random>

#include "fec/fec.h"
#include "profile/profile.h"

namespace {

using namespace morvantile;

const char* const kProfiles[] = {"archive", "social", "social-hd"};

fec::Layout layoutOf(int64_t index) {
  return *profile::Lookup(kProfiles[index])->Layout();
}

std::vector<uint8_t> randomBytes(size_t n) {
  std::mt19937 rng(42);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// About 4 MB of payload, in whole blocks plus a little.
size_t payloadSize(const fec::Layout& layout) {
  const auto block = static_cast<size_t>(layout.BlockPayload());
  return std::max<size_t>(1, (size_t{4} << 20) / block) * block - 100;
}

void InterEncode(benchmark::State& state) {
  const fec::Layout layout = layoutOf(state.range(0));
  auto code = fec::ReedSolomon::New(static_cast<int>(layout.InterData),
                                    static_cast<int>(layout.InterParity));
  const auto len = static_cast<size_t>(layout.ShardSize());
  std::vector<uint8_t> buffer = randomBytes(len * static_cast<size_t>(layout.FramesPerBlock()));
  std::array<uint8_t*, 256> shards{};
  for (size_t i = 0; i < static_cast<size_t>(layout.FramesPerBlock()); ++i)
    shards[i] = buffer.data() + i * len;
  for (auto _ : state) {
    auto ok = code->Encode({shards.data(), static_cast<size_t>(layout.FramesPerBlock())}, len);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * layout.BlockPayload());
  state.SetLabel(kProfiles[state.range(0)]);
}

void Encode(benchmark::State& state) {
  const fec::Layout layout = layoutOf(state.range(0));
  const auto payload = randomBytes(payloadSize(layout));
  for (auto _ : state) {
    auto frames = fec::Encode(payload, layout);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  state.SetLabel(kProfiles[state.range(0)]);
}

// range(1): 0 = clean frames; 1 = every frame has IntraParity damaged shards (the least
// confident) and every block has lost InterParity data frames.
void Decode(benchmark::State& state) {
  const fec::Layout layout = layoutOf(state.range(0));
  const bool damaged = state.range(1) != 0;
  const auto payload = randomBytes(payloadSize(layout));
  auto frames = fec::Encode(payload, layout);
  std::vector<fec::ReadFrame> read;
  const auto s = static_cast<size_t>(layout.IntraShardSize());
  for (const auto& f : *frames) {
    if (damaged && f.Shard < layout.InterParity) continue;
    fec::ReadFrame r{f.Bytes, std::vector<float>(f.Bytes.size(), 0.9f), false};
    if (damaged) {
      for (int64_t e = 0; e < layout.IntraParity; ++e) {
        // Spread over the data shards, a different set in each frame.
        const auto j = static_cast<size_t>((e * 7 + f.Shard * 3 + f.Block) % layout.IntraData);
        r.Bytes[39 + j * s] ^= 0xFF;
        r.Confidence[39 + j * s] = 0.1f;
      }
    }
    read.push_back(std::move(r));
  }
  for (auto _ : state) {
    auto out = fec::DecodeStats(read, layout);
    if (!out.Payload || *out.Payload != payload) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(read.size()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(std::string(kProfiles[state.range(0)]) + (damaged ? " damaged" : " clean"));
}

BENCHMARK(InterEncode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Encode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(Decode)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
