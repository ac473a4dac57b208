#!/usr/bin/env bash
# Installs Debian's packages for a part of the work. Idempotent: only the
# packages that are missing are handed to apt-get, so a second run is quick.
#   scripts/install-deps.sh play      building the player and playing (make demo, make build)
#   scripts/install-deps.sh test      that, and the test, lint and package tools (make test)
#   scripts/install-deps.sh windows   that, and the Windows cross-build and Wine (make windows)
#   scripts/install-deps.sh [all]     everything
set -euo pipefail

PLAY=(
  # build (dpkg-dev unpacks the PortAudio source that every build links)
  build-essential cmake ninja-build pkg-config dpkg-dev
  libgtest-dev libgmock-dev
  # libraries the player links
  libasound2-dev libjack-jackd2-dev libssl-dev
  libflac-dev libmad0-dev libmpg123-dev
  libogg-dev libvorbis-dev libopus-dev libopusfile-dev
  libfaad-dev libavformat-dev libavcodec-dev libavutil-dev
  libsoxr-dev
  # the demo: its test server, its tones and playing the result
  python3 sox flac alsa-utils
)
TEST=(
  git
  # test tools
  ffmpeg lame vorbis-tools opus-tools libsox-fmt-all
  iproute2 openssl ca-certificates icecast2 mpg123 madplay faad
  clang libclang-rt-14-dev llvm valgrind
  # the lint stage
  clang-format clang-tidy
  # manual page, service unit and package checks
  groff-base man-db systemd lintian
)
# The Windows build (scripts/build-windows-deps.sh) and its tests under
# 64-bit Wine; not wine32, whose i386 libraries upgrade the host's.
WINDOWS=(mingw-w64 autoconf automake libtool groff-base wine wine64)

case "${1:-all}" in
  play) PACKAGES=("${PLAY[@]}") ;;
  test) PACKAGES=("${PLAY[@]}" "${TEST[@]}") ;;
  windows) PACKAGES=("${PLAY[@]}" "${WINDOWS[@]}") ;;
  all) PACKAGES=("${PLAY[@]}" "${TEST[@]}" "${WINDOWS[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [play|test|windows|all]" >&2; exit 2 ;;
esac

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
