#!/usr/bin/env bash
# Builds the PortAudio that every Linux build links statically: Debian's
# source package at a pinned version, Debian's patches, then ours from
# packaging/linux/ (what each changes is in its header). The build configure
# of CMake runs it. Idempotent and shared by the presets: the result goes to
# ROOT (default build/linux-deps) with a stamp that names the version and
# the patches, so a second run does nothing until one of them changes. HOST,
# a GNU triple such as aarch64-linux-gnu, cross-builds with its compiler.
#   scripts/build-portaudio.sh [ROOT [HOST]]
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$(pwd)
ROOT=$(realpath -m "${1:-build/linux-deps}")
HOST=${2:-}
NAME=portaudio19
# Debian 12's version; `apt-cache showsrc portaudio19` gives the current one.
VERSION=19.6.0-1.2
PATCHES=("$REPO"/packaging/linux/portaudio-*.patch)
DL=$ROOT/sources
PREFIX=$ROOT/prefix
mkdir -p "$ROOT" "$DL"

stamp="$VERSION $(cat "${PATCHES[@]}" | sha256sum | cut -c1-16)${HOST:+ $HOST}"
# Presets configured side by side wait for one build.
exec 9>"$ROOT/.lock"
flock 9
if [ "$(cat "$ROOT/stamp.$NAME" 2>/dev/null)" = "$stamp" ] && [ -f "$PREFIX/lib/libportaudio.a" ]; then
  exit 0
fi

dsc="$DL/${NAME}_$VERSION.dsc"
if [ ! -f "$dsc" ]; then
  . scripts/deb-src.sh
  (cd "$DL" && apt-get source --download-only -qq "$NAME=$VERSION" >/dev/null 2>&1)
fi
log=$ROOT/$NAME.log
echo "build-portaudio: $NAME $VERSION with ${#PATCHES[@]} local patch(es), log in $log"
{
  rm -rf "$ROOT/src" "$PREFIX"
  dpkg-source --no-check -q -x "$dsc" "$ROOT/src"
  cd "$ROOT/src"
  for p in "${PATCHES[@]}"; do patch -p1 <"$p"; done
  # Debian's host APIs (ALSA, JACK, OSS), without the C++ binding.
  cross=()
  [ -n "$HOST" ] && cross=(--host="$HOST" CC="$HOST-gcc" PKG_CONFIG="$HOST-pkg-config")
  ./configure --prefix="$PREFIX" --enable-static --disable-shared --with-pic CFLAGS="-O2 -g" "${cross[@]}"
  make -j"${JOBS:-4}" lib/libportaudio.la
  make install
} >"$log" 2>&1 || {
  echo "build-portaudio: failed, see $log" >&2
  tail -30 "$log" >&2
  exit 1
}
echo "$stamp" >"$ROOT/stamp.$NAME"
