#!/usr/bin/env bash
# Runs every fuzz target for a bounded time: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1; secs=${2:-60}
root=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=$(mktemp -d)
  [ -d "$root/corpus/$name" ] && cp -r "$root/corpus/$name/." "$corpus/"
  # The targets that read audio start from every container and mutated copies of each.
  case $name in fuzz_decode | fuzz_native_rate) bash "$root/make_seeds.sh" "$corpus" ;; esac
  echo "== $name (${secs}s)"
  # One allocation past 512 MB from an input of at most 64 KB is a finding in itself.
  log=$(mktemp)
  if ! "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -malloc_limit_mb=512 -max_len=65536 \
      -artifact_prefix="$corpus/../$name-" "$corpus" >"$log" 2>&1; then
    # The error, its stack and the input (hex and base64) are what a fix needs.
    grep -A 60 -m 1 'ERROR:\|SUMMARY\|==ERROR' "$log" | cut -c1-300
    tail -n 4 "$log"
    rm -rf "$corpus" "$log"
    exit 1
  fi
  tail -n 3 "$log"
  rm -rf "$corpus" "$log"
done
