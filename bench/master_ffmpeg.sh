#!/usr/bin/env bash
# `selvo-cli master` on a 6-minute 24-bit WAV to -14 LUFS (WAV 24, whole process) against one pass
# of FFmpeg's loudness normaliser on the same file (`-af loudnorm=I=-14:TP=-1`, 24-bit WAV out),
# timed as whole processes, paired, with farm-bench when it is installed (else once each with
# /usr/bin/time). Usage: bench/master_ffmpeg.sh BUILD_DIR [RUNS]
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [RUNS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
runs=${2:-5}
cli=$build/src/cli/selvo-cli
[ -x "$cli" ] || { echo "no $cli: build selvo-cli first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not installed: peer skipped" >&2; exit 0; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src=$dir/six-minutes.wav
# Six minutes of music-like material: pink noise under a chord of tones, its level moving slowly.
ffmpeg -v error -f lavfi -i "anoisesrc=color=pink:amplitude=0.25:duration=360:seed=7" \
    -f lavfi -i "sine=frequency=110:duration=360" -f lavfi -i "sine=frequency=165:duration=360" \
    -filter_complex "[0][1][2]amix=inputs=3:normalize=0,volume='0.6+0.3*sin(t/7)':eval=frame,aformat=channel_layouts=stereo" \
    -ar 44100 -c:a pcm_s24le "$src"

selvo="$cli master $src -o $dir/selvo.wav --force --target -14"
peer="ffmpeg -v error -y -i $src -af loudnorm=I=-14:TP=-1 -ar 44100 -c:a pcm_s24le $dir/ffmpeg.wav"
if command -v farm-bench >/dev/null; then
    farm-bench -n "$runs" --pin 1 --timeout 900 --vs "$peer" -- $selvo
else
    /usr/bin/time -f "selvo-cli master: %e s, %M KB" $selvo >/dev/null
    /usr/bin/time -f "ffmpeg loudnorm: %e s, %M KB" $peer >/dev/null
fi
