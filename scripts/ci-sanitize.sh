#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer, assertions on
# (no NDEBUG), into build-asan/, and runs every test there. Any sanitizer report fails its test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the build and the run short; the flags replace RelWithDebInfo's, which define NDEBUG.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DMORVANTILE_SANITIZE=ON "${launcher[@]}" >/dev/null
# MORVANTILE_SANITIZE_PACKAGES names the packages whose test programs are built and run (all of
# them when unset); each test program is a GoogleTest binary run on its own.
if [ -n "${MORVANTILE_SANITIZE_PACKAGES:-}" ]; then
  targets=()
  for pkg in $MORVANTILE_SANITIZE_PACKAGES; do targets+=("${pkg}_test"); done
  cmake --build build-asan --target "${targets[@]}"
else
  cmake --build build-asan
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd build-asan
if [ -n "${MORVANTILE_SANITIZE_PACKAGES:-}" ]; then
  failed=()
  for pkg in $MORVANTILE_SANITIZE_PACKAGES; do
    echo "== ${pkg}_test under the sanitizers" >&2
    if ! "tests/$pkg/${pkg}_test" --gtest_brief=1; then failed+=("$pkg"); fi
  done
  if [ ${#failed[@]} -ne 0 ]; then
    echo "sanitizer run failed: ${failed[*]}" >&2
    exit 1
  fi
else
  ctest --output-on-failure --timeout 3600 -j "$(nproc)"
fi
