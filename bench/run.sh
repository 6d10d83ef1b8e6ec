#!/usr/bin/env bash
# Runs every benchmark program built in BUILD_DIR/bench, then every peer script bench/*.sh
# (each is given BUILD_DIR). Usage: bench/run.sh BUILD_DIR [extra benchmark flags...]
set -u
if [ $# -lt 1 ]; then
    echo "usage: $0 BUILD_DIR [benchmark flags...]" >&2
    exit 2
fi
build=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
status=0

found=0
for prog in "$build"/bench/bench_*; do
    [ -f "$prog" ] && [ -x "$prog" ] || continue
    found=1
    echo "=== $(basename "$prog")"
    "$prog" --benchmark_counters_tabular=true "$@" || status=1
done
if [ $found -eq 0 ]; then
    echo "no benchmark programs in $build/bench (build with -DSELVO_BENCH=ON)" >&2
    exit 1
fi

for script in "$here"/*.sh; do
    [ "$(basename "$script")" = "run.sh" ] && continue
    [ -f "$script" ] || continue
    echo "=== $(basename "$script")"
    bash "$script" "$build" || status=1
done
exit $status
