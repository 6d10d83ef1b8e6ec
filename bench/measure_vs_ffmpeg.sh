#!/usr/bin/env bash
# selvo-cli measure against `ffmpeg -af ebur128=peak=true -f null -`, as whole processes, on one
# 4-minute stereo 44.1 kHz 24-bit WAV made here (no audio is stored). Runs them alternately and
# reports the best wall time of each, the speed ratio and selvo-cli's peak memory against the
# decoded track's size. Usage: bench/measure_vs_ffmpeg.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$1
runs=${2:-5}
cli=$build/src/cli/selvo-cli
[ -x "$cli" ] || { echo "no $cli (build selvo-cli first)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg program not installed" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
track=$work/track.wav

# Music-like material: beating chords, a pulsing bass, a noise layer and slow level changes.
ffmpeg -nostdin -v error -y -f lavfi -i "aevalsrc='(0.25*sin(2*PI*220*t)+0.12*sin(2*PI*277.2*t)+0.1*sin(2*PI*329.6*t))*(0.6+0.4*sin(2*PI*0.05*t))+0.3*sin(2*PI*55*t)*exp(-mod(t,0.5)*6)+0.04*(random(0)-0.5)|(0.25*sin(2*PI*220.5*t)+0.12*sin(2*PI*330*t)+0.1*sin(2*PI*440*t))*(0.6+0.4*sin(2*PI*0.07*t))+0.3*sin(2*PI*55*t)*exp(-mod(t,0.5)*6)+0.04*(random(1)-0.5)':s=44100:d=240" \
    -c:a pcm_s24le "$track"

now() { date +%s.%N; }
best_selvo=999999
best_ffmpeg=999999
for _ in $(seq "$runs"); do
    s=$(now); "$cli" measure "$track" >/dev/null; e=$(now)
    best_selvo=$(awk -v a="$best_selvo" -v b="$(awk -v s="$s" -v e="$e" 'BEGIN{print e-s}')" 'BEGIN{print (b<a)?b:a}')
    s=$(now); ffmpeg -nostdin -nostats -hide_banner -i "$track" -af ebur128=peak=true -f null - >/dev/null 2>&1; e=$(now)
    best_ffmpeg=$(awk -v a="$best_ffmpeg" -v b="$(awk -v s="$s" -v e="$e" 'BEGIN{print e-s}')" 'BEGIN{print (b<a)?b:a}')
done

decoded_kb=$((10584000 * 2 * 4 / 1024))
rss_kb=n/a
if [ -x /usr/bin/time ]; then
    rss_kb=$(/usr/bin/time -f %M "$cli" measure "$track" 2>&1 >/dev/null | tail -n 1)
fi
echo "selvo-cli measure   best of $runs: ${best_selvo}s"
echo "ffmpeg ebur128      best of $runs: ${best_ffmpeg}s"
awk -v a="$best_ffmpeg" -v b="$best_selvo" 'BEGIN{printf "speed ratio (ffmpeg / selvo-cli): %.2fx\n", a/b}'
if [ "$rss_kb" != n/a ]; then
    awk -v r="$rss_kb" -v d="$decoded_kb" 'BEGIN{printf "selvo-cli peak memory: %d KB = %.2fx the decoded track (%d KB)\n", r, r/d, d}'
fi
