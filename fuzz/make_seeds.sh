#!/usr/bin/env bash
# Writes a seed corpus for the decoding fuzz targets into DIR: a short tone in each container the
# decoder meets (made here by the ffmpeg program: no audio is stored in the repository), and
# mutated copies of each (cut in half, cut to its header, header bytes flipped, a length field
# that claims far more than the file holds, the data doubled).
#   fuzz/make_seeds.sh DIR
set -euo pipefail
out=$1
mkdir -p "$out"
command -v ffmpeg >/dev/null || { echo "make_seeds: ffmpeg not found, no seeds" >&2; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tone=(-f lavfi -i "sine=frequency=440:duration=0.1:sample_rate=8000")
make() { # NAME ARGS…: one seed; a format the local ffmpeg cannot write is skipped
  local name=$1; shift
  ffmpeg -v error -y "$@" "$work/$name" 2>/dev/null || rm -f "$work/$name"
}
make s16.wav "${tone[@]}" -c:a pcm_s16le
make f32.wav "${tone[@]}" -c:a pcm_f32le
make s24.wav "${tone[@]}" -ac 2 -c:a pcm_s24le
make rf64.wav "${tone[@]}" -c:a pcm_s16le -rf64 always
make tone.flac "${tone[@]}"
make tone.aiff "${tone[@]}"
make tone.mp3 "${tone[@]}" -ar 8000 -c:a libmp3lame -b:a 8k
make tone.ogg "${tone[@]}" -c:a libvorbis
make tone.opus "${tone[@]}" -c:a libopus -b:a 8k
make tone.m4a "${tone[@]}" -c:a aac -b:a 16k

flip() { # FILE OFFSET BYTE: overwrites one byte in place
  printf "\\x$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
for f in "$work"/*; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  size=$(stat -c %s "$f")
  cp "$f" "$out/$name"
  head -c $((size / 2)) "$f" >"$out/$name.half"
  head -c 64 "$f" >"$out/$name.head"
  cp "$f" "$out/$name.flip"
  for at in 5 12 22 24 28 34 40; do [ "$at" -lt "$size" ] && flip "$out/$name.flip" "$at" ff; done
  cp "$f" "$out/$name.claims"
  for at in 4 40; do
    [ $((at + 4)) -lt "$size" ] && printf '\xf0\xff\xff\x7f' | dd of="$out/$name.claims" bs=1 seek="$at" conv=notrunc status=none
  done
  cat "$f" "$f" >"$out/$name.twice"
done
echo "make_seeds: $(ls "$out" | wc -l) seeds in $out"
