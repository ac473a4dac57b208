#!/usr/bin/env bash
# Cross-builds the libraries the player links for Windows with mingw-w64,
# from Debian's own source packages, into build/win64-deps (x86_64) or
# build/win32-deps (i686). Idempotent: each library leaves a stamp, and a
# second run only builds what is missing.
#   scripts/build-windows-deps.sh [x86_64|i686]
set -euo pipefail
cd "$(dirname "$0")/.."

ARCH=${1:-x86_64}
case "$ARCH" in
  x86_64) ROOT=build/win64-deps; OSSL_TARGET=mingw64 ;;
  i686) ROOT=build/win32-deps; OSSL_TARGET=mingw ;;
  *) echo "usage: $0 [x86_64|i686]" >&2; exit 2 ;;
esac
HOST=$ARCH-w64-mingw32
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 6 ] && JOBS=6
ROOT=$(pwd)/$ROOT
DL=$(pwd)/build/windows-sources
PREFIX=$ROOT/prefix
mkdir -p "$ROOT/src" "$ROOT/stamps" "$DL" "$PREFIX/include" "$PREFIX/lib/pkgconfig"

# The Debian 12 versions the Windows build is made from. A new point release
# moves them: `apt-cache showsrc NAME` gives the current one.
declare -A VERSION=(
  [libogg]=1.3.5-3
  [libvorbis]=1.3.7-1
  [opus]=1.3.1-3
  [opusfile]=0.12-4
  [flac]=1.4.2+ds-2
  [mpg123]=1.31.2-1+deb12u1
  [faad2]=2.10.1-1
  [libsoxr]=0.1.3-4
  [portaudio19]=19.6.0-1.2
  [openssl]=3.0.20-1~deb12u2
  [ffmpeg]=7:5.1.9-0+deb12u1
)

. scripts/deb-src.sh

export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig
export PKG_CONFIG_PATH=
export CPPFLAGS="-I$PREFIX/include"
export LDFLAGS="-L$PREFIX/lib"
export CFLAGS="-O2"
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib
AUTO=(--host="$HOST" --prefix="$PREFIX" --enable-static --disable-shared)
CMAKE=(-G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR="$ARCH"
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$HOST-windres"
  -DCMAKE_FIND_ROOT_PATH="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_POLICY_DEFAULT_CMP0077=NEW)

# Unpacks NAME (Debian's patches applied) into $ROOT/src/NAME and enters it.
unpack() {
  local name=$1 ver=${VERSION[$1]}
  local dsc="$DL/${name}_${ver#*:}.dsc"
  if [ ! -f "$dsc" ]; then
    (cd "$DL" && apt-get source --download-only -qq "$name=$ver" >/dev/null)
  fi
  rm -rf "$ROOT/src/$name"
  dpkg-source --no-check -q -x "$dsc" "$ROOT/src/$name" >/dev/null
  cd "$ROOT/src/$name"
}

build() {
  local name=$1
  [ -f "$ROOT/stamps/$name" ] && return 0
  echo "build-windows-deps: $name ${VERSION[$name]} for $HOST"
  (unpack "$name" && "build_$name") >"$ROOT/$name.log" 2>&1 || {
    echo "build-windows-deps: $name failed, see $ROOT/$name.log" >&2
    tail -30 "$ROOT/$name.log" >&2
    exit 1
  }
  touch "$ROOT/stamps/$name"
}

build_libogg() { ./configure "${AUTO[@]}" && make -j"$JOBS" && make install; }
build_libvorbis() { ./configure "${AUTO[@]}" --disable-docs --disable-examples --disable-oggtest && make -j"$JOBS" && make install; }
# Without the stack protector, so the final link needs no libssp.
build_opus() {
  ./configure "${AUTO[@]}" --disable-doc --disable-extra-programs --disable-stack-protector && make -j"$JOBS" && make install
}
build_opusfile() { ./configure "${AUTO[@]}" --disable-http --disable-examples --disable-doc && make -j"$JOBS" && make install; }
build_flac() {
  cmake -S . -B _b "${CMAKE[@]}" -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=ON -DWITH_STACK_PROTECTOR=OFF \
    -DOGG_ROOT="$PREFIX" && cmake --build _b -j "$JOBS" && cmake --install _b
}
build_mpg123() {
  ./configure "${AUTO[@]}" --disable-components --enable-libmpg123 --with-default-audio=dummy --disable-modules \
    && make -j"$JOBS" && make install
}
# The tarball has no configure script.
build_faad2() {
  autoreconf -fi && ./configure "${AUTO[@]}" && make -C libfaad -j"$JOBS" && make -C libfaad install
}
# soxr installs no .pc file for Windows: the player's build names the library.
build_libsoxr() {
  cmake -S . -B _b "${CMAKE[@]}" -DBUILD_TESTS=OFF -DWITH_OPENMP=OFF -DWITH_LSR_BINDINGS=OFF -DBUILD_EXAMPLES=OFF \
    && cmake --build _b -j "$JOBS" && cmake --install _b
}
# DirectSound's headers come with mingw-w64: no DirectX SDK is needed.
build_portaudio19() {
  if [ -f "$REPO/packaging/windows/portaudio-wasapi-mingw.patch" ]; then
    patch -p1 <"$REPO/packaging/windows/portaudio-wasapi-mingw.patch"
  fi
  ./configure "${AUTO[@]}" --with-winapi=wmme,directx,wasapi --with-dxdir="$PREFIX" \
    && make -j"$JOBS" lib/libportaudio.la && make install \
    && cp include/pa_win_wasapi.h include/pa_win_waveformat.h "$PREFIX/include/"  # for exclusive mode
}
# The TLS client only: the algorithms and protocols it never uses are left
# out, which takes about a third off the longest build here.
OSSL_OFF=(no-shared no-tests no-module no-engine no-legacy no-comp no-srp no-idea no-mdc2 no-rc2 no-rc4 no-rc5
  no-md4 no-bf no-cast no-camellia no-seed no-sm2 no-sm3 no-sm4 no-whirlpool no-aria no-siphash no-cms no-ts
  no-srtp no-gost no-scrypt no-dsa no-ocsp no-ct no-cmp no-rfc3779 no-ssl3 no-dtls no-psk)
build_openssl() {
  if [ "$ARCH" = i686 ]; then patch -R -p1 <debian/patches/pic.patch; fi
  ./Configure "$OSSL_TARGET" "${OSSL_OFF[@]}" --prefix="$PREFIX" --libdir=lib \
    --cross-compile-prefix="$HOST-" CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib \
    && make -j"$JOBS" build_libs && make install_dev
}

# FFmpeg is loaded at run time, not linked: only the DLLs of what the
# player asks of it (the ASF and MP4 demuxers, the WMA and ALAC decoders),
# in $PREFIX/bin, beside the import libraries and the headers the build
# uses. Windows threads and libgcc linked in, so that the DLLs need only
# system DLLs; plain C, so that no assembler is needed.
build_ffmpeg() {
  local arch=$ARCH; [ "$ARCH" = i686 ] && arch=x86
  ./configure --prefix="$PREFIX" --incdir="$PREFIX/include/ffmpeg" --target-os=mingw32 --arch="$arch" \
    --enable-cross-compile --cross-prefix="$HOST-" --cc="$HOST-gcc-win32" --enable-w32threads \
    --extra-ldflags=-static-libgcc --enable-shared --disable-static --disable-programs --disable-doc \
    --disable-debug --disable-x86asm --disable-autodetect --disable-network --disable-everything \
    --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample --disable-postproc \
    --enable-demuxer=asf,mov --enable-decoder=wmav1,wmav2,wmapro,wmalossless,alac \
    && make -j"$JOBS" && make install
}

REPO=$(pwd)
# Lanes side by side: the configure scripts run on one core, so one
# library's configure overlaps another's compiling. OpenSSL, the longest,
# and FFmpeg need none of the others; the Ogg family goes in order.
(for lib in openssl faad2 libsoxr; do build "$lib"; done) &
lane=$!
build ffmpeg &
ffmpeg_lane=$!
for lib in libogg libvorbis opus opusfile flac mpg123 portaudio19; do
  build "$lib"
done
wait "$lane" || exit 1
wait "$ffmpeg_lane" || exit 1
echo "build-windows-deps: $HOST libraries in $PREFIX"
