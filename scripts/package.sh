#!/usr/bin/env bash
# Builds the Debian package, morvantile_<version>_amd64.deb.
#
#   scripts/package.sh [-B BUILD_DIR] [-o OUT_DIR]
#
# BUILD_DIR is configured when it holds no build yet (Release, no tests), default build-package;
# the package is written to OUT_DIR, default dist. Install it with
#   sudo apt install ./dist/morvantile_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-package
out=dist
while getopts 'B:o:h' opt; do
  case $opt in
    B) build=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,9s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVANTILE_TESTS=OFF \
    "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target morvantile >&2

mkdir -p "$out"
out=$(cd "$out" && pwd)
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >&2
rm -rf "$out/_CPack_Packages"
ls "$out"/morvantile_*.deb
