#!/usr/bin/env bash
# selvo-cli analyze on the formats and rates the measure command reads: every figure is a number
# (JSON null only for the integrated loudness of silence or of a track under 0.4 s), bad input
# fails with status 1, a missing file argument is a usage error. Then master --assistant on some
# of the same files.
set -u
cli=$1
dir=$2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
gen() { ffmpeg -nostdin -loglevel error -y "$@" || { echo "ffmpeg failed: $*"; exit 1; }; }

gen -f lavfi -i "sine=frequency=55:duration=8" -f lavfi -i "anoisesrc=d=8:a=0.2:c=pink" \
    -filter_complex "[0][1]amerge=inputs=2" -ar 44100 stereo.wav
gen -i stereo.wav -ac 1 -ar 8000 mono8k.flac
gen -i stereo.wav -ar 192000 hi192k.wav
gen -i stereo.wav -ar 22050 low.aiff
gen -i stereo.wav -b:a 192k stereo.mp3
gen -i stereo.wav -c:a libvorbis stereo.ogg
gen -f lavfi -i "anullsrc=r=48000:cl=stereo" -t 4 silent.wav
gen -f lavfi -i "sine=frequency=440:duration=0.2" -ar 48000 short.wav

for f in stereo.wav mono8k.flac hi192k.wav low.aiff stereo.mp3 stereo.ogg; do
    out=$("$cli" analyze --json "$f"); rc=$?
    check "$f exits 0" "[ $rc -eq 0 ]"
    check "$f has no null" "! grep -q null <<<\"\$out\""
    check "$f has no inf or nan" "! grep -qiE 'inf|nan' <<<\"\$out\""
    check "$f ranks seven styles" "[ \$(grep -c '\"key\"' <<<\"\$out\") -eq 7 ]"
    check "$f has six bands" "grep -q '\"air\"' <<<\"\$out\""
done

# Silence, and a track shorter than one 400 ms gating block, have no integrated loudness.
for f in silent.wav short.wav; do
    out=$("$cli" analyze --json "$f")
    check "$f: only I is null" "[ \"\$(grep null <<<\"\$out\" | tr -d ' ')\" = '\"I\":null,' ]"
    check "$f: bpm 200" "grep -q '\"bpm\": 200.0' <<<\"\$out\""
done
out=$("$cli" analyze --json silent.wav)
check "silent: pop first" "[ \"\$(grep -m1 '\"key\"' <<<\"\$out\" | tr -d ' ')\" = '\"key\":\"pop\",' ]"

out=$("$cli" analyze --json stereo.wav mono8k.flac)
check "two files give an array" "[ \"\${out:0:1}\" = '[' ]"

text=$("$cli" analyze mono8k.flac)
check "text report shows the tempo row" "grep -q 'Tempo .* BPM' <<<\"\$text\""

echo "not audio" > bad.wav
"$cli" analyze bad.wav >/dev/null 2>err.txt; rc=$?
check "bad file exits 1" "[ $rc -eq 1 ]"
check "bad file names the error" "grep -q 'bad.wav: Format non pris en charge' err.txt"
"$cli" analyze missing.wav >/dev/null 2>&1; rc=$?
check "missing file exits 1" "[ $rc -eq 1 ]"
"$cli" analyze >/dev/null 2>&1; rc=$?
check "no file is a usage error" "[ $rc -eq 2 ]"

# master --assistant: the plan is applied and levelled; its part of the report is complete.
if "$cli" master --help 2>/dev/null | grep -q -- --assistant; then
    for f in stereo.wav mono8k.flac hi192k.wav; do
        out=$("$cli" master "$f" --assistant --json -o "master-$f.wav"); rc=$?
        check "master $f exits 0" "[ $rc -eq 0 ]"
        part=$(sed -n '/"assistant": {/,$p' <<<"$out")
        check "master $f: assistant part present" "[ -n \"\$part\" ]"
        check "master $f: assistant has no null but note details" \
            "[ \$(grep -c null <<<\"\$part\") -eq \$(grep -c '\"detail\": null' <<<\"\$part\") ]"
        check "master $f: status names the style" "grep -q '\"status\": \"✦ .* · Auto-niveau : ' <<<\"\$part\""
        check "master $f: nine notes" "[ \$(grep -c '\"title\"' <<<\"\$part\") -eq 9 ]"
    done
    out=$("$cli" master stereo.wav --assistant --style classical --dest stream --ai --json -o m2.wav)
    check "classical keeps -18 for streaming" "grep -q '\"target\": -18' <<<\"\$out\""
    check "generated source adds a tenth note" "[ \$(grep -c '\"title\"' <<<\"\$out\") -eq 10 ]"
    out=$("$cli" master stereo.wav --assistant --style pop --target -16 --json -o m3.wav)
    check "--target overrides the plan's target" "grep -q '(cible -16)' <<<\"\$out\""
    "$cli" master stereo.wav --assistant --style jazz -o m4.wav >/dev/null 2>err.txt; rc=$?
    check "unknown style is a usage error" "[ $rc -eq 2 ]"
    check "unknown style lists the valid keys" "grep -q 'trap, edm, pop, rock, rnb, acoustic, classical' err.txt"
    "$cli" master stereo.wav --assistant --intensity 0.5 -o m4.wav >/dev/null 2>err.txt; rc=$?
    check "intensity outside the three is a usage error" "[ $rc -eq 2 ] && grep -q '0.4, 0.65, 0.9' err.txt"
    check "no output after a usage error" "[ ! -e m4.wav ]"
fi

exit $fail
