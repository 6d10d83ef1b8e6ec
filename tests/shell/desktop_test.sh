#!/usr/bin/env bash
# The desktop program under Xvfb: starts, shows its window (title, minimum size), serves the
# document (its title read back from the page, a worker route and a POST answered, navigation
# off the private origin refused), keeps a screenshot, exits 0 when closed, exits 0 with the
# settings written on SIGTERM and SIGINT; and
# without a display exits 101 with the message.
#   desktop_test.sh SELVO XWIN OUT_DIR
set -uo pipefail
SELVO=$1 XWIN=$2 OUT=$3
mkdir -p "$OUT"
rm -f "$OUT/probe.txt" "$OUT/selvo-window.png"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Bounded wait: wait_for SECONDS COMMAND...
wait_for() {
    local limit=$(( $1 * 10 )); shift
    for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}

# --- without a display ----------------------------------------------------------------------
err=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$SELVO" 2>&1 >/dev/null); rc=$?
[ "$rc" -eq 101 ] || fail "without a display: exit $rc, expected 101"
[[ "$err" == "création de la fenêtre: "* ]] || fail "without a display: message '$err'"
echo "no display: 101, $err"

# --- under Xvfb -----------------------------------------------------------------------------
command -v Xvfb >/dev/null || fail "Xvfb missing"
XVFB_PID= SELVO_PID=
cleanup() {
    [ -n "$SELVO_PID" ] && kill -9 "$SELVO_PID" 2>/dev/null
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    exec 3<&- 2>/dev/null
}
trap cleanup EXIT

# Xvfb picks a free display and writes its number on fd 3.
exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 1920x1080x24 2>"$OUT/xvfb.log" & echo "pid $!")
read -r -t 10 line1 <&3 || fail "Xvfb did not start"
read -r -t 10 line2 <&3 || fail "Xvfb gave no display number"
for l in "$line1" "$line2"; do
    case "$l" in pid\ *) XVFB_PID=${l#pid } ;; *) DISPLAY_NUM=$l ;; esac
done
export DISPLAY=":$DISPLAY_NUM"
echo "Xvfb on $DISPLAY (pid $XVFB_PID)"

export XDG_DATA_HOME="$OUT/data" SELVO_TEST_PROBE="$OUT/probe.txt"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1
"$SELVO" >"$OUT/selvo.log" 2>&1 &
SELVO_PID=$!

info=$("$XWIN" find "Selvo Master" 60) || fail "no window titled 'Selvo Master'"
echo "window: $info"
[[ "$info" == *"min=1180x760"* ]] || fail "minimum size: $info"

wait_for 60 grep -qs '^title=' "$OUT/probe.txt" || fail "the document did not load (log: $(tail -5 "$OUT/selvo.log"))"
title=$(sed -n 's/^title=//p' "$OUT/probe.txt")
[ "$title" = "Selvo Master" ] || fail "document title '$title'"
echo "document title: $title"
routes=$(sed -n 's/^routes=//p' "$OUT/probe.txt")
[ "$routes" = "204 200" ] || fail "GET /dropped and POST / from the page gave '$routes', expected '204 200'"
location=$(sed -n 's/^location=//p' "$OUT/probe.txt")
[[ "$location" == "selvo://selvo.localhost/"* ]] || fail "the page left the private origin: $location"
echo "routes from the page: $routes; still at $location after trying file: and http: addresses"

if command -v import >/dev/null; then
    sleep 1
    timeout 20 import -window root "$OUT/selvo-window.png" 2>/dev/null && echo "screenshot: $OUT/selvo-window.png"
fi

id=${info#id=}; id=${id%% *}
"$XWIN" close "$id"
for ((i = 0; i < 100; i++)); do kill -0 "$SELVO_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$SELVO_PID" 2>/dev/null; then fail "still running 10 s after the close request"; fi
wait "$SELVO_PID"; rc=$?
SELVO_PID=
[ "$rc" -eq 0 ] || fail "exit status $rc after closing"
echo "closed: exit 0"

# --- SIGTERM and SIGINT end it as closing does: settings written, status 0 ----------------------
export SDL_AUDIODRIVER=dummy
state="$OUT/data/SelvoMaster/state.json"
value=2
for sig in TERM INT; do
    value=$((value + 1))
    rm -f "$OUT/probe.txt" "$state"
    printf '%s' "const r = await fetch('/api/settings', { method: 'POST', body: '{\"input\":$value.5}' });
return 'edit=' + r.status + '\n';" >"$OUT/edit.js"
    SELVO_TEST_SCRIPT="$OUT/edit.js" "$SELVO" >"$OUT/selvo-$sig.log" 2>&1 &
    SELVO_PID=$!
    wait_for 60 grep -qs '^edit=' "$OUT/probe.txt" || fail "SIG$sig run: the page script did not run"
    grep -q '^edit=200' "$OUT/probe.txt" || fail "SIG$sig run: settings edit gave $(cat "$OUT/probe.txt")"
    kill -s "$sig" "$SELVO_PID"
    for ((i = 0; i < 100; i++)); do kill -0 "$SELVO_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$SELVO_PID" 2>/dev/null; then fail "still running 10 s after SIG$sig"; fi
    wait "$SELVO_PID"; rc=$?
    SELVO_PID=
    [ "$rc" -eq 0 ] || fail "exit status $rc after SIG$sig"
    grep -q "\"input\":$value.5" "$state" || fail "SIG$sig: settings not written: $(cat "$state" 2>/dev/null)"
    echo "SIG$sig: exit 0, settings written"
done
