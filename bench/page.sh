#!/usr/bin/env bash
# The desk's page in headless chromium with a track playing (bench/page_bench.mjs): frame script
# time, frames per second, the frame route as the page sees it, knob edit to engine.
# Usage: bench/page.sh BUILD_DIR [seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
SELVO_CLI="$1/src/cli/selvo-cli" exec node "$here/page_bench.mjs" "${2:-30}"
