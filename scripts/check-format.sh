#!/usr/bin/env bash
# Checks that every C++ file of the tree is laid out as .clang-format says; with --fix, rewrites
# the files that are not. Uses Debian 12's clang-format (14), installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null 2>&1 || ./scripts/install-deps.sh

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "layout differs from .clang-format; scripts/check-format.sh --fix rewrites the files" >&2
  exit 1
fi
echo "layout: ${#files[@]} files as .clang-format says" >&2
