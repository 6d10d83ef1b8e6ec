#!/usr/bin/env bash
# Builds the libraries the Windows programs need (FFmpeg, libsoxr, LAME, SDL2) as x64 DLLs with
# MinGW-w64, from Debian's own source packages, into a cache outside the clone.
#
#   scripts/windows-deps.sh            prints the folder holding bin/ (DLLs), include/, lib/
#
# Each library is built into a folder of its own, keyed by its source package version, the compiler
# and its configure flags below; the folder printed merges them. A second run with the same keys
# only merges (or only prints). Every stage's time goes to standard error. SELVO_WINDOWS_DEPS_CACHE moves the cache
# (default: $HOME/.cache/selvo-windows-deps). Progress goes to standard error.
set -euo pipefail

HOST=x86_64-w64-mingw32
CC_W="$HOST-gcc-posix"
CXX_W="$HOST-g++-posix"
CACHE="${SELVO_WINDOWS_DEPS_CACHE:-$HOME/.cache/selvo-windows-deps}"
JOBS="${JOBS:-$(nproc)}"
log() { echo "windows-deps: $*" >&2; }

# --- What is built, and how. Any change here changes the cache key. ---------------------------
# FFmpeg: the audio decoders and demuxers of the formats the program opens (WAV, AIFF, FLAC, MP3,
# Ogg Vorbis/Opus, M4A AAC/ALAC), read from local files only. Rate conversion is libsoxr's, so
# no libswresample.
FFMPEG_FLAGS=(
  --arch=x86_64 --target-os=mingw32 --cross-prefix=$HOST- --enable-cross-compile
  --enable-shared --disable-static --disable-programs --disable-doc --disable-network
  --disable-autodetect --disable-everything --disable-debug --enable-stripping
  --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample --disable-postproc
  --disable-encoders --disable-muxers --disable-hwaccels --disable-bsfs --disable-indevs
  --disable-outdevs --disable-filters
  --enable-protocol=file
  --enable-demuxer=wav,w64,aiff,flac,mp3,ogg,mov,aac
  --enable-parser=mpegaudio,flac,vorbis,opus,aac
  --enable-decoder=pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be
  --enable-decoder=pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw
  --enable-decoder=adpcm_ms,adpcm_ima_wav,mp1float,mp2float,mp3float,mp3
  --enable-decoder=flac,vorbis,opus,aac,alac
)
SOXR_FLAGS=(-DBUILD_SHARED_LIBS=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF -DWITH_OPENMP=OFF
  -DWITH_LSR_BINDINGS=OFF -DCMAKE_BUILD_TYPE=Release)
LAME_FLAGS=(--host=$HOST --enable-shared --disable-static --disable-frontend --disable-gtktest
  --disable-analyzer-hooks)
# SDL2 for audio output only.
# (Its Windows build needs the video subsystem compiled in: the API table refers to it.)
SDL_FLAGS=(-DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON
  -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF -DSDL_SENSOR=OFF -DSDL_POWER=OFF
  -DCMAKE_BUILD_TYPE=Release)
PACKAGES=(ffmpeg libsoxr lame libsdl2)

# --- A private apt configuration with deb-src entries for the machine's own Debian archive. ----
APT_DIR="$CACHE/apt"
mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/archives/partial"
SOURCES="$APT_DIR/debian-src.sources"
{
  # Every deb822 stanza of the system's own sources that serves Debian, restated as deb-src.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk 'BEGIN{RS=""; ORS="\n\n"}
         /debian-archive-keyring|deb\.debian\.org|security\.debian\.org/ && /(^|\n)Types:[^\n]*deb/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done
  # One-line entries of the older sources.list format.
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb [^#]*(deb|security)\.debian\.org' /etc/apt/sources.list |
      sed -E 's/^deb /deb-src /' | while read -r _ rest; do echo "# $rest"; done
  fi
} > "$SOURCES.new"
grep -q '^Types: deb-src' "$SOURCES.new" || { log "no Debian entry found in /etc/apt/sources.list.d"; exit 1; }
mv "$SOURCES.new" "$SOURCES"
APT_OPTS=(-o "Dir::Etc::SourceList=$SOURCES" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache::Archives=$APT_DIR/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
if [ -z "$(find "$APT_DIR/lists" -name '*Sources*' -mmin -1440 2>/dev/null | head -1)" ]; then
  log "apt-get update (deb-src)"
  apt-get "${APT_OPTS[@]}" update -q >&2
fi

version_of() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | awk '/^Package: /{p=$2} /^Version: /{if (p=="'"$1"'") print $2}' |
    sort -V | tail -1
}
COMPILER="$($CC_W --version | head -1)"
version_of() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | awk '/^Package: /{p=$2} /^Version: /{if (p=="'"$1"'") print $2}' |
    sort -V | tail -1
}
hash16() { printf '%s' "$1" | sha256sum | cut -c1-16; }
CCACHE=""
command -v ccache >/dev/null && CCACHE="ccache "
now() { date +%s; }

# build_lib PACKAGE FLAGS-TEXT FUNCTION: runs FUNCTION SRC PREFIX unless PREFIX is complete.
PREFIXES=()
build_lib() {
  local p="$1" flags="$2" fn="$3" v key prefix work src t0
  v=$(version_of "$p")
  [ -n "$v" ] || { log "source package $p not found"; exit 1; }
  key=$(hash16 "$COMPILER|$p=$v|$flags")
  prefix="$CACHE/$p-$key"
  PREFIXES+=("$prefix")
  KEYS+="$p=$v:$key "
  if [ -f "$prefix/.complete" ]; then
    log "$p $v: cached"
    return
  fi
  t0=$(now)
  work="$CACHE/work-$p-$key"
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix/licences/$p"
  (cd "$work" && apt-get "${APT_OPTS[@]}" source -q --only-source "$p=$v" >&2)
  src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$p-*" | head -1)
  cp "$src/debian/copyright" "$prefix/licences/$p/copyright"
  "$fn" "$src" "$prefix" "$work"
  rm -rf "$work"
  touch "$prefix/.complete"
  log "$p $v: built in $(($(now) - t0)) s"
}

build_lame() {
  # Its export list names lame_init_old, which 3.100 no longer defines.
  sed -i '/^lame_init_old$/d' "$1/include/libmp3lame.sym"
  (cd "$1" && ./configure "${LAME_FLAGS[@]}" --prefix="$2" CC="$CCACHE$CC_W" CFLAGS="-O2" >&2)
  make -C "$1" -j"$JOBS" >&2
  make -C "$1" install >&2
  cp "$1/COPYING" "$2/licences/lame/"
}
cmake_lib() { # SRC PREFIX BUILD FLAGS...
  local src="$1" prefix="$2" build="$3"
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC_W" \
    -DCMAKE_CXX_COMPILER="$CXX_W" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_RC_COMPILER=$HOST-windres \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >&2
  cmake --build "$build" -j "$JOBS" >&2
  cmake --install "$build" >&2
}
build_soxr() {
  cmake_lib "$1" "$2" "$3/build" "${SOXR_FLAGS[@]}"
  cp "$1/COPYING.LGPL" "$2/licences/libsoxr/" 2>/dev/null || true
}
build_sdl() {
  cmake_lib "$1" "$2" "$3/build" "${SDL_FLAGS[@]}"
  cp "$1/LICENSE.txt" "$2/licences/libsdl2/" 2>/dev/null || true
}
build_ffmpeg() {
  mkdir -p "$3/build"
  (cd "$3/build" && "$1/configure" --prefix="$2" --cc="$CCACHE$CC_W" "${FFMPEG_FLAGS[@]}" >&2)
  make -C "$3/build" -j"$JOBS" >&2
  make -C "$3/build" install >&2
  cp "$1/COPYING.LGPLv2.1" "$1/LICENSE.md" "$2/licences/ffmpeg/"
}

T0=$(now)
KEYS=""
build_lib lame "${LAME_FLAGS[*]}" build_lame
build_lib libsoxr "${SOXR_FLAGS[*]}" build_soxr
build_lib libsdl2 "${SDL_FLAGS[*]}" build_sdl
build_lib ffmpeg "${FFMPEG_FLAGS[*]}" build_ffmpeg

# The merged folder, its pkg-config and CMake files pointing at it.
OUT="$CACHE/all-$(hash16 "$KEYS")"
if [ ! -f "$OUT/.merged" ]; then
  rm -rf "$OUT" && mkdir -p "$OUT"
  for prefix in "${PREFIXES[@]}"; do
    cp -a "$prefix/." "$OUT/"
    grep -rlF "$prefix" "$OUT/lib" 2>/dev/null | xargs -r sed -i "s#$prefix#$OUT#g" || true
  done
  # Whatever the DLLs import from the compiler's run time goes beside them.
  for dll in libwinpthread-1.dll libgcc_s_seh-1.dll; do
    if $HOST-objdump -p "$OUT"/bin/*.dll | grep "DLL Name: $dll" >/dev/null; then
      cp "/usr/$HOST/lib/$dll" "$OUT/bin/" 2>/dev/null || log "$dll needed but not found"
    fi
  done
  rm -f "$OUT/.complete" && echo "$KEYS" > "$OUT/KEY.txt" && touch "$OUT/.merged"
fi
log "ready in $(($(now) - T0)) s: $OUT"
echo "$OUT"
