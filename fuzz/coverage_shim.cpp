// Edge coverage for g++-built code under clang's libFuzzer runtime, whose callback for g++'s
// -fsanitize-coverage=trace-pc only reports that it is no longer supported. Every instrumented
// basic block calls
// __sanitizer_cov_trace_pc; the caller's address is hashed into a table of 8-bit counters
// that is registered with libFuzzer exactly as clang's inline counters would be. Also defines
// the two floating-point comparison callbacks that g++'s trace-cmp emits and clang never does
// (no-ops: the fuzzer learns nothing from those comparisons, but the targets link).
//
// This file itself is compiled without coverage instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* begin, const uintptr_t* end);

namespace {

constexpr size_t kSlots = size_t{1} << 16;
uint8_t counters[kSlots];
// libFuzzer's table of (pc, flags) pairs, one per counter; the "pc" is the slot number.
uintptr_t pcTable[2 * kSlots];

__attribute__((constructor)) void registerCounters() {
  for (size_t i = 0; i < kSlots; ++i) {
    pcTable[2 * i] = i + 1;
    pcTable[2 * i + 1] = 0;
  }
  __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
  __sanitizer_cov_pcs_init(pcTable, pcTable + 2 * kSlots);
}

}  // namespace

extern "C" {

void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  pc *= 0x9E3779B97F4A7C15ull;
  ++counters[(pc >> 40) & (kSlots - 1)];
}

void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
