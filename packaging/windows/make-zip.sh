#!/usr/bin/env bash
# The portable zip of the Windows build: dist/SelvoMaster-VERSION-windows-x64.zip holding the
# programs, the DLLs they load, the licences of what is shipped and a short README in French.
#   packaging/windows/make-zip.sh BUILD_DIR DEPS_DIR OUT_DIR
set -euo pipefail
build="$1" deps="$2" out="$3"
root="$(cd "$(dirname "$0")/../.." && pwd)"
version=$(sed -n 's/^project(SelvoMaster VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
name="SelvoMaster-$version-windows-x64"
stage="$build/zip/$name"
rm -rf "$build/zip" && mkdir -p "$stage/licences" "$out"
out="$(cd "$out" && pwd)"
for exe in selvo-cli.exe; do
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$build/bin/$exe"
done
cp "$deps"/bin/*.dll "$stage/"
cp -r "$deps"/licences/. "$stage/licences/"
# The compiler's run time is linked in (GCC's runtime library exception covers it); MinGW-w64's
# own licence goes along all the same.
mkdir -p "$stage/licences/mingw-w64"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64/copyright" 2>/dev/null || true
sed "s/@VERSION@/$version/g" "$root/packaging/windows/LISEZMOI.txt.in" | sed 's/$/\r/' > "$stage/LISEZMOI.txt"
rm -f "$out/$name.zip"
(cd "$build/zip" && zip -qr9X "$out/$name.zip" "$name")
echo "$out/$name.zip"
