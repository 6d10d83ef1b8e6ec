#!/usr/bin/env bash
# Installs the Debian packages Selvo Master needs to build, test and run, when missing.
# With --windows, those of the Windows build (`make windows`) and its tests under Wine instead.
# Uses sudo only when not root.
set -euo pipefail

PKGS=(
  cmake ninja-build g++ pkg-config ccache clang libclang-rt-14-dev
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev libsoxr-dev
  libmp3lame-dev libmp3lame0 nlohmann-json3-dev libcli11-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsdl2-dev fonts-inter fonts-jetbrains-mono
  googletest libgtest-dev libgmock-dev libbenchmark-dev libebur128-dev ffmpeg
  xvfb xauth x11-utils xdotool imagemagick
  desktop-file-utils appstream lintian dpkg-dev
  chromium
  g++-aarch64-linux-gnu
)
# The browser tests run on node; a node from another source that already brings npm is kept.
command -v node >/dev/null || PKGS+=(nodejs)
command -v npm >/dev/null || PKGS+=(npm)
WINDOWS=0
if [ "${1:-}" = --windows ]; then
  WINDOWS=1
  # The MinGW-w64 cross compilers, what unpacks and configures the libraries' source packages,
  # the header-only libraries and GoogleTest's sources, Wine.
  PKGS=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
    dpkg-dev nasm cmake ninja-build pkg-config make zip wine wine64 googletest nlohmann-json3-dev libcli11-dev)
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

[ "$WINDOWS" = 1 ] && exit 0

# playwright-core, pinned by package-lock.json, drives the system chromium (no browser download).
cd "$(dirname "$0")/.."
want=$(node -p "require('./package-lock.json').packages['node_modules/playwright-core'].version")
have=$(node -p "try { require('./node_modules/playwright-core/package.json').version } catch { '' }")
if [ "$want" != "$have" ]; then
  echo "Installing playwright-core $want (npm ci)"
  npm ci --no-audit --no-fund
fi
