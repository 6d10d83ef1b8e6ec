#!/usr/bin/env bash
# Builds the libraries the Windows programs need (FFmpeg, libsoxr, LAME, SDL2) as x64 DLLs with
# MinGW-w64, from Debian's own source packages, into a cache outside the clone.
#
#   scripts/windows-deps.sh            prints the folder holding bin/ (DLLs), include/, lib/
#
# The result is keyed by the source package versions, the compiler and the configure flags below:
# a second run with the same key only prints the folder. SELVO_WINDOWS_DEPS_CACHE moves the cache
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
SDL_FLAGS=(-DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON
  -DSDL_VIDEO=OFF -DSDL_RENDER=OFF -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF
  -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DCMAKE_BUILD_TYPE=Release)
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
KEY_TEXT="$($CC_W --version | head -1)"$'\n'
for p in "${PACKAGES[@]}"; do
  v=$(version_of "$p")
  [ -n "$v" ] || { log "source package $p not found"; exit 1; }
  KEY_TEXT+="$p=$v"$'\n'
  declare "VER_${p//[^a-z0-9]/_}=$v"
done
KEY_TEXT+="${FFMPEG_FLAGS[*]}|${SOXR_FLAGS[*]}|${LAME_FLAGS[*]}|${SDL_FLAGS[*]}"
KEY=$(printf '%s' "$KEY_TEXT" | sha256sum | cut -c1-16)
OUT="$CACHE/$KEY"
if [ -f "$OUT/.complete" ]; then
  log "cached: $OUT"
  echo "$OUT"
  exit 0
fi

WORK="$CACHE/work-$KEY"
rm -rf "$WORK" "$OUT"
mkdir -p "$WORK" "$OUT"
printf '%s\n' "$KEY_TEXT" > "$OUT/KEY.txt"
CCACHE=""
command -v ccache >/dev/null && CCACHE="ccache "

fetch() { # package -> prints the unpacked source folder
  local p="$1" v
  v=$(eval echo "\$VER_${p//[^a-z0-9]/_}")
  (cd "$WORK" && apt-get "${APT_OPTS[@]}" source -q --only-source "$p=$v" >&2)
  find "$WORK" -maxdepth 1 -mindepth 1 -type d -name "$p-*" | head -1
}
stamp() { date +%s; }

# The copyright files of what is shipped, beside the DLLs.
licence() { mkdir -p "$OUT/licences/$1" && cp "$2/debian/copyright" "$OUT/licences/$1/copyright"; }

t0=$(stamp)
log "LAME"
src=$(fetch lame)
# Its export list names lame_init_old, which 3.100 no longer defines.
sed -i '/^lame_init_old$/d' "$src/include/libmp3lame.sym"
(cd "$src" && ./configure "${LAME_FLAGS[@]}" --prefix="$OUT" CC="$CCACHE$CC_W" CFLAGS="-O2" >&2 &&
  make -j"$JOBS" >&2 && make install >&2)
licence lame "$src"; cp "$src/COPYING" "$OUT/licences/lame/"
t1=$(stamp); log "LAME: $((t1 - t0)) s"

log "libsoxr"
src=$(fetch libsoxr)
cmake -S "$src" -B "$WORK/soxr-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC_W" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_RC_COMPILER=$HOST-windres -DCMAKE_INSTALL_PREFIX="$OUT" \
  "${SOXR_FLAGS[@]}" >&2
cmake --build "$WORK/soxr-build" -j "$JOBS" >&2 && cmake --install "$WORK/soxr-build" >&2
licence soxr "$src"; cp "$src/COPYING.LGPL" "$OUT/licences/soxr/" 2>/dev/null || true
t2=$(stamp); log "libsoxr: $((t2 - t1)) s"

log "SDL2"
src=$(fetch libsdl2)
cmake -S "$src" -B "$WORK/sdl-build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$CC_W" \
  -DCMAKE_CXX_COMPILER="$CXX_W" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_RC_COMPILER=$HOST-windres \
  -DCMAKE_INSTALL_PREFIX="$OUT" "${SDL_FLAGS[@]}" >&2
cmake --build "$WORK/sdl-build" -j "$JOBS" >&2 && cmake --install "$WORK/sdl-build" >&2
licence sdl2 "$src"; cp "$src/LICENSE.txt" "$OUT/licences/sdl2/" 2>/dev/null || true
t3=$(stamp); log "SDL2: $((t3 - t2)) s"

log "FFmpeg"
src=$(fetch ffmpeg)
mkdir -p "$WORK/ffmpeg-build"
(cd "$WORK/ffmpeg-build" && "$src/configure" --prefix="$OUT" --cc="$CCACHE$CC_W" "${FFMPEG_FLAGS[@]}" >&2 &&
  make -j"$JOBS" >&2 && make install >&2)
licence ffmpeg "$src"; cp "$src/COPYING.LGPLv2.1" "$src/LICENSE.md" "$OUT/licences/ffmpeg/"
t4=$(stamp); log "FFmpeg: $((t4 - t3)) s"

# Whatever the DLLs import from the compiler's run time goes beside them.
for dll in libwinpthread-1.dll; do
  if $HOST-objdump -p "$OUT"/bin/*.dll | grep -q "DLL Name: $dll"; then
    cp "/usr/$HOST/lib/$dll" "$OUT/bin/"
  fi
done
rm -rf "$WORK"
touch "$OUT/.complete"
log "built in $((t4 - t0)) s: $OUT"
echo "$OUT"
