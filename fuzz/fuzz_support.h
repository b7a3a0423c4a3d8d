// Helpers shared by the libFuzzer targets: a check that aborts with a message (so that the
// fuzzer keeps the input), a watch on the largest single allocation made during a call, and the
// fixed secrets that the stream target opens with (make_seeds seals its seeds with them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// From the sanitizer runtime (sanitizer/allocator_interface.h, which g++ does not ship).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));

namespace morvantile::fuzz {

[[noreturn]] inline void failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz oracle failed: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(cond)                                                \
  do {                                                                  \
    if (!(cond)) ::morvantile::fuzz::failed(#cond, __FILE__, __LINE__); \
  } while (0)

// Records the largest single allocation requested while a watch is alive. The fuzzer runs one
// input at a time on one thread, and the code under test starts no threads.
class AllocationWatch {
 public:
  AllocationWatch() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
      return true;
    }();
    (void)installed;
    state().largest = 0;
    state().active = true;
  }
  ~AllocationWatch() { state().active = false; }
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  size_t largest() const { return state().largest; }

 private:
  struct State {
    size_t largest = 0;
    bool active = false;
  };
  static State& state() {
    static State s;
    return s;
  }
  static void onMalloc(const volatile void*, size_t size) {
    State& s = state();
    if (s.active && size > s.largest) s.largest = size;
  }
  static void onFree(const volatile void*) {}
};

// The identity whose private form is the bytes (37 i + 11) mod 256, i = 0 … 159.
inline constexpr std::string_view kFixedIdentity =
    "morvantile-secret-v1:CzBVep_E6Q4zWH2ix-wRNluApcrvFDleg6jN8hc8YYar0PUaP2SJrtP4HUJnjLHW-yBFao-"
    "02f4"
    "jSG2St9wBJktwlbrfBClOc5i94gcsUXabwOUKL1R5nsPoDTJXfKHG6xA1Wn-kye4TOF2Cp8zxFjtgharP9Bk-"
    "Y4it0vccQWa"
    "LsNX6H0RpjrPY_SJHbJG22wAlSm-Uud4DKE1yl7zhBg";
inline constexpr std::string_view kFixedPassphrase = "fuzz passphrase";

}  // namespace morvantile::fuzz
