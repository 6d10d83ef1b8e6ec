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
  "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -max_len=65536 "$corpus" 2>&1 | tail -n 3
  rm -rf "$corpus"
done
