#!/usr/bin/env bash
# Installs what the browser tests of the page need: Debian's Chromium, Node.js with npm when they
# are missing, and the test harness's npm packages exactly as locked.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=()
if ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q 'install ok installed'; then
  packages+=(chromium)
fi
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs)
fi
if ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

if [ ${#packages[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  echo "Installing: ${packages[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" >&2
fi

# npm ci only when the installed tree is missing or older than the lock file.
harness=tests/webui/page
if [ ! -f "$harness/node_modules/.package-lock.json" ] ||
   [ "$harness/package-lock.json" -nt "$harness/node_modules/.package-lock.json" ]; then
  (cd "$harness" && npm ci --no-audit --no-fund --loglevel=error)
fi
