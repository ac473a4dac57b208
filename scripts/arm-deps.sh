#!/usr/bin/env bash
# Builds libmad for an ARM target into build/<arch>-deps/mad, from Debian's
# source with Debian's patches, linked statically by the player. Debian's
# libmad0-dev is not multiarch (installing it for ARM would remove the
# host's), and its arm64 build uses libmad's approximate fixed-point
# multiply (FPM_DEFAULT, about 76 dB against the reference decodes). Both
# targets here get the exact 64-bit multiply of the amd64 build (FPM_64BIT),
# so they decode MP3 to the same bits as amd64; Debian's armhf assembly
# (FPM_ARM) rounds differently, by up to 4 steps of 24 bits. Idempotent.
#   scripts/arm-deps.sh arm64|armhf
set -euo pipefail
cd "$(dirname "$0")/.."
ARCH=${1:?usage: $0 arm64|armhf}
case $ARCH in
  arm64) HOST=aarch64-linux-gnu ;;
  armhf) HOST=arm-linux-gnueabihf ;;
  *) echo "arm-deps: unknown architecture $ARCH" >&2; exit 2 ;;
esac
# Debian 12's version; `apt-cache showsrc libmad` gives the current one.
VERSION=0.15.1b-10.1
ROOT=$(pwd)/build/$ARCH-deps
# Beside PortAudio's prefix, which its build starts afresh.
MAD=$ROOT/mad
DL=$(pwd)/build/arm-sources
mkdir -p "$ROOT" "$DL"
FPM=--enable-fpm=64bit
# Without the ARM assembly, which is written for FPM_ARM.
ASO=--disable-aso
stamp="libmad $VERSION $FPM $ASO"
[ "$(cat "$ROOT/stamp.mad" 2>/dev/null)" = "$stamp" ] && [ -f "$MAD/lib/pkgconfig/mad.pc" ] && exit 0

dsc="$DL/libmad_$VERSION.dsc"
if [ ! -f "$dsc" ]; then
  . scripts/deb-src.sh
  (cd "$DL" && apt-get source --download-only -qq "libmad=$VERSION" >/dev/null 2>&1)
fi
log=$ROOT/mad.log
set +e
(
  set -e
  rm -rf "$ROOT/mad-src" "$MAD"
  dpkg-source --no-check -q -x "$dsc" "$ROOT/mad-src"
  cd "$ROOT/mad-src"
  # Its config.sub predates aarch64.
  cp /usr/share/misc/config.sub /usr/share/misc/config.guess .
  ./configure --host="$HOST" "$FPM" "$ASO" --prefix="$MAD" --enable-static --disable-shared --with-pic CFLAGS="-O2 -g"
  # An option of old gcc that configure still adds.
  sed -i 's/-fforce-mem//g' Makefile
  make -j"${JOBS:-4}"
  make install
  mkdir -p "$MAD/lib/pkgconfig"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: mad\nDescription: MPEG Audio Decoder\nVersion: 0.15.1b\nLibs: -L${libdir} -lmad\nCflags: -I${includedir}\n' \
    "$MAD" >"$MAD/lib/pkgconfig/mad.pc"
) >"$log" 2>&1
rc=$?
set -e
if [ $rc != 0 ]; then
  echo "arm-deps: libmad failed, see $log" >&2
  tail -30 "$log" >&2
  exit 1
fi
echo "$stamp" >"$ROOT/stamp.mad"
echo "arm-deps: libmad $VERSION ($FPM) for $ARCH in $MAD"
