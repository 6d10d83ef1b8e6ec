#!/usr/bin/env bash
# `selvo-cli master` on eight 40-second tracks at once (one worker per core) against the same
# eight mastered one after another, whole processes paired with farm-bench (else timed once each).
# Usage: bench/master_many.sh BUILD_DIR [RUNS]
set -eu
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [RUNS]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
runs=${2:-3}
cli=$build/src/cli/selvo-cli
[ -x "$cli" ] || { echo "no $cli: build selvo-cli first" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not installed: tracks cannot be made" >&2; exit 0; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
files=()
for i in 1 2 3 4 5 6 7 8; do
    ffmpeg -v error -f lavfi -i "anoisesrc=color=pink:amplitude=0.$((i + 1)):duration=40:seed=$i" \
        -f lavfi -i "sine=frequency=$((60 * i)):duration=40" \
        -filter_complex "[0][1]amix=inputs=2,aformat=channel_layouts=stereo" -ar 44100 -c:a pcm_s24le "$dir/t$i.wav"
    files+=("$dir/t$i.wav")
done
mkdir "$dir/out"
together="$cli master ${files[*]} -o $dir/out --force"
oneByOne="sh -c 'for f in ${files[*]}; do $cli master \$f -o $dir/out/one.wav --force >/dev/null || exit 1; done'"
if command -v farm-bench >/dev/null; then
    farm-bench -n "$runs" --timeout 1200 --vs "$oneByOne" -- $together
else
    /usr/bin/time -f "eight at once: %e s" $together >/dev/null
    /usr/bin/time -f "one after another: %e s" sh -c "${oneByOne#sh -c }" >/dev/null
fi
