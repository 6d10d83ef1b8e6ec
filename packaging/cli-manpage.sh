#!/bin/sh
# Writes the selvo-cli manual page from the program's own help texts, so the page and
# `selvo-cli [COMMAND] --help` always say the same thing.
#   cli-manpage.sh SELVO_CLI OUT.1 VERSION TAIL.roff
# TAIL.roff holds the hand-written sections that follow the generated ones (exit status,
# environment, see also).
set -eu
cli=$1
out=$2
version=$3
tail_roff=$4
here=$(dirname "$0")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Fixed width and a neutral locale keep the output the same on every machine.
export COLUMNS=80
"$cli" --help >"$work/00-top"
cmds=$(awk '/^Commandes:/ { on = 1; next } /^[^ ]/ { on = 0 } on && /^  [^ ]/ { print $1 }' "$work/00-top")
if [ -z "$cmds" ]; then
    echo "cli-manpage.sh: no commands found in '$cli --help'" >&2
    exit 1
fi
files="$work/00-top"
n=1
for c in $cmds; do
    f="$work/$(printf '%02d' "$n")-$c"
    "$cli" "$c" --help >"$f"
    files="$files $f"
    n=$((n + 1))
done

awk -v version="$version" -f "$here/help2roff.awk" $files >"$work/page"
cat "$tail_roff" >>"$work/page"
mv "$work/page" "$out"
