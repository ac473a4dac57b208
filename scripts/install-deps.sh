#!/usr/bin/env bash
# Installs the build tools, libraries and test tools. Idempotent: only the
# packages that are missing are handed to apt-get, so a second run is quick.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  # libraries the player links
  libasound2-dev libjack-jackd2-dev libssl-dev
  libflac-dev libmad0-dev libmpg123-dev
  libogg-dev libvorbis-dev libopus-dev libopusfile-dev
  libfaad-dev libavformat-dev libavcodec-dev libavutil-dev
  libsoxr-dev
  # test tools
  ffmpeg flac lame vorbis-tools opus-tools sox libsox-fmt-all
  iproute2 openssl ca-certificates python3 alsa-utils icecast2 mpg123 madplay faad
  clang libclang-rt-14-dev llvm valgrind
  # the lint stage (scripts/lint-changed)
  clang-format clang-tidy
  # manual page, service unit and package checks
  groff-base man-db systemd dpkg-dev lintian
  # the Windows build (scripts/build-windows-deps.sh) and its tests under
  # 64-bit Wine; not wine32, whose i386 libraries upgrade the host's
  mingw-w64 autoconf automake libtool wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
