#!/usr/bin/env bash
# CI: builds the Debian package, checks it (lintian, menu entry, AppStream data), installs it
# with apt, runs both programs from their installed paths in a foreign folder, removes it.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

make package BUILD="$BUILD"
deb=$(ls -t "$BUILD"/selvo_*.deb | head -n 1)
echo "== $deb"
dpkg-deb --field "$deb" Depends
lintian --fail-on error --tag-display-limit 0 "$deb"

tmp=$(mktemp -d)
cleanup() {
    rm -rf "$tmp"
    $SUDO apt-get remove -y -q selvo >/dev/null 2>&1 || true
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "$(realpath "$deb")"
desktop-file-validate /usr/share/applications/selvo.desktop
appstreamcli validate --no-net /usr/share/metainfo/*.SelvoMaster.metainfo.xml
test -s /usr/share/man/man1/selvo-cli.1.gz && test -s /usr/share/man/man1/selvo.1.gz

# From a folder that is neither the checkout nor the build; MP3 proves libmp3lame is found.
cd "$tmp"
/usr/bin/selvo --version
/usr/bin/selvo-cli demo "$tmp" --format mp3 --json >/dev/null
test -s "$tmp/Selvo Demo - Master.mp3"
cd - >/dev/null

DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -q selvo
test ! -e /usr/bin/selvo-cli
echo "== package round trip ok"
