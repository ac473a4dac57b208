#!/usr/bin/env bash
# Installs what the ARM cross builds need (make arm64, make armhf) and their
# tests under emulation: Debian's cross compiler for the architecture, the
# player's libraries as multiarch packages of that architecture, and
# qemu-user-static. Only the ARM targets run it, so a board or the demo never
# pulls these in. Idempotent like install-deps.sh.
#   scripts/install-arm-deps.sh arm64|armhf ...
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ $# -eq 0 ]; then
  echo "usage: $0 arm64|armhf ..." >&2
  exit 2
fi

# The same libraries as install-deps.sh, of the target's architecture, but
# libmad0-dev: it is not multiarch (installing it for ARM would remove the
# host's), so scripts/arm-deps.sh builds it into the build tree instead.
LIBS=(
  libasound2-dev libjack-jackd2-dev libssl-dev
  libflac-dev libmpg123-dev
  libogg-dev libvorbis-dev libopus-dev libopusfile-dev
  libfaad-dev libavformat-dev libavcodec-dev libavutil-dev
  libsoxr-dev libgtest-dev libgmock-dev
)

missing=()
need_update=0
for arch in "$@"; do
  case $arch in
    arm64) triple=aarch64-linux-gnu ;;
    armhf) triple=arm-linux-gnueabihf ;;
    *) echo "install-arm-deps: unknown architecture $arch" >&2; exit 2 ;;
  esac
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
    need_update=1
  fi
  for p in "g++-$triple" "gcc-$triple"; do missing+=("$p"); done
  for p in "${LIBS[@]}"; do missing+=("$p:$arch"); done
done

missing+=(qemu-user-static)
todo=()
for p in "${missing[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    todo+=("$p")
  fi
done
[ ${#todo[@]} -eq 0 ] && exit 0

echo "install-arm-deps: installing ${todo[*]}"
export DEBIAN_FRONTEND=noninteractive
# A new architecture has no package lists until the next update.
if [ $need_update = 1 ] || ! apt-cache show "libc6:$1" >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi
# Others may hold the lock on a shared machine.
$SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${todo[@]}" >/dev/null
