#!/usr/bin/env bash
# selvo-cli play on SDL's dummy and disk drivers: plays, stops, reports; fails cleanly without
# an output or with bad arguments. Usage: live_play_cli_test.sh SELVO_CLI WORK_DIR
set -u
cli=$1
work=$2
rm -rf "$work" && mkdir -p "$work"
fail=0
check() { # name, expected status, actual status
    if [ "$2" != "$3" ]; then echo "FAIL $1: status $3, expected $2"; fail=1; else echo "ok   $1"; fi
}
contains() { # name, file, text
    if grep -qF -- "$3" "$2"; then echo "ok   $1"; else echo "FAIL $1: no \"$3\" in $(cat "$2")"; fail=1; fi
}

ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=997:sample_rate=44100:duration=2" \
    -ac 2 "$work/tone.wav" || exit 1
echo '{"input": -3, "lim": {"on": false}}' > "$work/settings.json"
echo '{"input": ' > "$work/broken.json"
head -c 5000 /dev/urandom > "$work/noise.wav"

SDL_AUDIODRIVER=dummy "$cli" play "$work/tone.wav" --seconds 0.5 --settings "$work/settings.json" \
    --match >"$work/out1" 2>"$work/err1"
check "plays for --seconds" 0 $?
contains "meter line" "$work/out1" "LUFS"
contains "equal-volume text" "$work/out1" "Volume égal"
contains "device counters" "$work/err1" " 0 underruns"

SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/out.raw" SDL_DISKAUDIODELAY=1 \
    timeout 60 "$cli" play "$work/tone.wav" --bypass >"$work/out2" 2>"$work/err2"
check "stops at the end of the track" 0 $?
contains "A/B on the source" "$work/out2" "A/B · ORIGINAL"
size=$(stat -c %s "$work/out.raw" 2>/dev/null || echo 0)
# 2 s of stereo float at 44.1 kHz at least
if [ "$size" -ge 705600 ]; then echo "ok   disk capture ($size bytes)"; else echo "FAIL disk capture: $size bytes"; fail=1; fi

SDL_AUDIODRIVER=no-such-driver "$cli" play "$work/tone.wav" >/dev/null 2>"$work/err3"
check "no output device" 1 $?
contains "device reason" "$work/err3" "Audio indisponible : "

SDL_AUDIODRIVER=dummy "$cli" play "$work/tone.wav" --preset "Pas un preset" >/dev/null 2>"$work/err4"
check "unknown preset" 2 $?
SDL_AUDIODRIVER=dummy "$cli" play "$work/tone.wav" --seconds 0 >/dev/null 2>&1
check "--seconds 0" 2 $?
SDL_AUDIODRIVER=dummy "$cli" play "$work/tone.wav" --settings "$work/broken.json" >/dev/null 2>"$work/err5"
check "broken settings file" 1 $?
SDL_AUDIODRIVER=dummy "$cli" play "$work/noise.wav" >/dev/null 2>"$work/err6"
check "undecodable file" 1 $?
SDL_AUDIODRIVER=dummy "$cli" play "$work/missing.wav" >/dev/null 2>&1
check "missing file" 1 $?

# Tracks of a few milliseconds end too, with or without --seconds.
for ms in 5 20; do
    ffmpeg -hide_banner -loglevel error -y -f lavfi -i "sine=frequency=997:sample_rate=48000:duration=0.0$(printf %02d $ms)" \
        -ac 2 "$work/short$ms.wav" || exit 1
    for extra in "" "--seconds 5"; do
        SDL_AUDIODRIVER=dummy timeout 20 "$cli" play "$work/short$ms.wav" $extra >/dev/null 2>&1
        check "a $ms ms track ends ($extra)" 0 $?
    done
done
exit $fail
