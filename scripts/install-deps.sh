#!/usr/bin/env bash
# Installs the Debian packages Morvantile needs, and only those that are missing.
# apt-get update runs only when something has to be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libargon2-dev libisal-dev libdeflate-dev zlib1g-dev
  libfmt-dev nlohmann-json3-dev libmicrohttpd-dev
  ffmpeg yt-dlp
  # Desktop integration tests, the manual page and the Debian package.
  xdg-utils libfile-mimeinfo-perl shared-mime-info desktop-file-utils
  groff-base dpkg-dev lintian
  libclang-rt-14-dev  # libFuzzer's runtime, for scripts/ci-fuzz.sh
  clang-format        # scripts/check-format.sh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
