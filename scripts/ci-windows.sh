#!/usr/bin/env bash
# CI's Windows stage: the libraries (built once, then taken from the cache), the cross build of
# selvo-cli and the core test programs, the core suites under Wine in a fresh WINEPREFIX, and
# selvo-cli.exe against the Linux selvo-cli on the same files. Prints each stage's time.
#   scripts/ci-windows.sh [LINUX_BUILD]     (default: build, which must hold src/cli/selvo-cli)
set -euo pipefail
cd "$(dirname "$0")/.."
LINUX_BUILD="${1:-build}"
WIN_BUILD="${WIN_BUILD:-build-windows}"
JOBS="${JOBS:-$(nproc)}"
start=$(date +%s)
last=$start
stage() {
  local now
  now=$(date +%s)
  echo "== windows: $1 took $((now - last)) s (total $((now - start)) s)"
  last=$now
}

bash scripts/install-deps.sh --windows
stage "packages"
deps=$(bash scripts/windows-deps.sh)
stage "libraries"
cmake -S . -B "$WIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DSELVO_WINDOWS_DEPS="$deps" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$WIN_BUILD" -j "$JOBS"
stage "build"

WINEPREFIX="$(mktemp -d /tmp/selvo-wine.XXXXXX)"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
wineboot --init >/dev/null 2>&1 || true
stage "wine prefix"
(cd "$WIN_BUILD" && ctest --output-on-failure)
stage "core suites under wine"
python3 tests/windows/compare_cli.py "$PWD/$LINUX_BUILD/src/cli/selvo-cli" "$PWD/$WIN_BUILD/bin/selvo-cli.exe" \
  "$WIN_BUILD/compare"
stage "selvo-cli.exe against the Linux build"

# serve's whole protocol against the Windows program: the loopback client that tests the Linux
# one, stopping it with Ctrl+C as a Windows console does.
wrapper="$PWD/$WIN_BUILD/selvo-cli-wine"
printf '#!/bin/sh\nexec wine "%s" "$@"\n' "$PWD/$WIN_BUILD/bin/selvo-cli.exe" >"$wrapper"
chmod +x "$wrapper"
SDL_AUDIODRIVER=dummy SERVE_CLIENT_STOP=INT "$LINUX_BUILD/tests/serve_client" "$wrapper"
stage "serve under wine"
