#!/usr/bin/env bash
# The desk's page in headless chromium while the engine runs auto-level and exports
# (bench/page_jobs_bench.mjs): frames per second during each job, the journey on screen.
# Usage: bench/page_jobs.sh BUILD_DIR [track seconds]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
SELVO_CLI="$1/src/cli/selvo-cli" exec node "$here/page_jobs_bench.mjs" "${2:-240}"
