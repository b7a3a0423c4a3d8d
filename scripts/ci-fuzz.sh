#!/usr/bin/env bash
# Builds every libFuzzer target into build-fuzz/ and runs each for a bounded time (20 s, or
# $MORVANTILE_FUZZ_SECONDS) on a fresh copy of its seeds. A crash, an oracle failure, a leak, a
# time-out or an out-of-memory fails the script; the input that caused it is kept under
# build-fuzz/ci/<target>/ and printed as hex.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

seconds="${MORVANTILE_FUZZ_SECONDS:-20}"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANTILE_FUZZ=ON \
  -DMORVANTILE_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz --target fuzz_all

# Input length limits that fit each target (see fuzz/README.md); 4096 otherwise.
declare -A max_len=(
  [fuzz_payload]=16384 [fuzz_token]=8192 [fuzz_gzip]=2048 [fuzz_stream]=8192 [fuzz_locate]=6000
  [fuzz_address]=512 [fuzz_guard]=512
)

work="$PWD/build-fuzz/ci"
rm -rf "$work"
mkdir -p "$work"
build-fuzz/fuzz/fuzz_make_seeds "$work/seeds"

failed=()
for source in fuzz/fuzz_*.cpp; do
  target="$(basename "$source" .cpp)"
  dir="$work/$target"
  mkdir -p "$dir/corpus"
  if [ -d "$work/seeds/$target" ]; then
    cp -r "$work/seeds/$target/." "$dir/corpus/"
  fi
  echo "== $target: ${seconds} s" >&2
  if (cd "$dir" && "../../fuzz/$target" corpus -use_value_profile=1 -max_total_time="$seconds" \
        -max_len="${max_len[$target]:-4096}" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
        >log.txt 2>&1); then
    grep -E '^stat::number_of_executed_units|^Done' "$dir/log.txt" >&2 || true
  else
    failed+=("$target")
    tail -n 60 "$dir/log.txt" >&2
    for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -e "$artifact" ] || continue
      echo "-- $artifact" >&2
      od -An -tx1 -v "$artifact" | head -n 40 >&2
    done
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: every target ran ${seconds} s without a finding" >&2
