#!/usr/bin/env bash
# The program as a desktop user meets it: under an X server of this test's
# own (Xvfb, on a display number it picks for itself) with a tray host
# (trayer), against the test quote server on a loopback address of its own.
# The window starts in the tray; a click on the icon brings up the
# 481 x 352 window; the icon changes once the session logs in; "退 出" from
# the tray menu ends the program with status 0 and the exit values stored.
# Started again with its window shown, it closes itself for want of engine
# clients.
#
# usage: window_tray_test.sh TOVIK QUOTE_SIM TOVIK_REG
set -euo pipefail
tovik=$1 quote_sim=$2 reg=$3

for tool in xwininfo xwd; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh"; exit 1; }
done
source "$(dirname "$0")/../support/desktop.sh"

work=$(mktemp -d /tmp/tovik-window.XXXXXX)
pids=()
cleanup() {
  end_processes "${pids[@]}" "${desktop_pids[@]}"
  rm -rf "$work"
}
trap cleanup EXIT
# TOVIK_KEEP=1 leaves the folder and the processes for a look afterwards.
[ -n "${TOVIK_KEEP:-}" ] && trap - EXIT

fail() {
  echo "FAIL: $*"
  echo "--- program output"; cat "$work/tovik.out" 2>/dev/null || true
  echo "--- log"; cat "$work/home.state/tovik.log" 2>/dev/null || true
  exit 1
}

# Each wait below is bounded for a busy machine (60 s) and ends at once when
# the process it waits on has ended (wait_while_alive, tests/support/desktop.sh).

# Waits up to SECONDS for the program to end; fails at once when it ended.
wait_program_end() {
  for _ in $(seq $(($1 * 10))); do kill -0 "$program" 2>/dev/null || return 0; sleep 0.1; done
  return 1
}

start_desktop "$work" 2>"$work/desktop.err" || fail "no desktop: $(cat "$work/desktop.err")"

# A quote server on an address of this test's own, named by the server file.
address="127.$((100 + $$ % 100)).$((1 + RANDOM % 250)).1"
export TOVIK_HOME=$work/home TOVIK_RUNTIME_DIR=$work/run XDG_RUNTIME_DIR=$work/xdg
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -m 700 "$TOVIK_HOME" && mkdir -p "$TOVIK_HOME/windows"
"$quote_sim" --listen "$address" --port 22223 \
  --server-file "$TOVIK_HOME/windows/Tovikfwzz.cfg" >"$work/server.out" 2>&1 &
server=$!
pids+=("$server")
wait_while_alive "$server" 60 test -s "$TOVIK_HOME/windows/Tovikfwzz.cfg" ||
  fail "the quote server did not start: $(cat "$work/server.out")"

"$tovik" >"$work/tovik.out" 2>&1 &
program=$!
pids+=("$program")

# The icon sits in the tray host: a window of ours inside the host's panel.
icon_in_tray() {
  xwininfo -root -tree | awk '/"panel": \("panel" "trayer"\)/ {inside=1; next}
    inside && /\("tovik" "tovik"\)/ {print $1; exit}'
}
has_icon() { [ -n "$(icon_in_tray)" ]; }
# Why a wait on the program gave up: it ended (with its status), or time ran out.
program_gone() {
  if kill -0 "$program" 2>/dev/null; then
    echo "within 60 s"
  else
    local status=0
    wait "$program" || status=$?
    echo "the program ended at start with status $status"
  fi
}
wait_while_alive "$program" 60 has_icon || fail "no icon in the tray host: $(program_gone)"
icon=$(icon_in_tray)
xwd -silent -id "$icon" >"$work/icon-before.xwd"

# Started in the tray: the window exists only once it is brought up.
if xdotool search --onlyvisible --name "网络行情" >/dev/null 2>&1; then
  fail "the window showed at start"
fi
eval "$(xdotool getwindowgeometry --shell "$icon")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_while_alive "$program" 60 xdotool search --onlyvisible --name "网络行情" ||
  fail "a click on the icon did not bring the window up"
window=$(xdotool search --onlyvisible --name "网络行情" | head -n1)
size=$(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$size" = "481x352" ] || fail "the window is $size, not 481x352"

# After the login the icon is the connected one.
changed() {
  xwd -silent -id "$icon" >"$work/icon-after.xwd" && ! cmp -s "$work/icon-before.xwd" "$work/icon-after.xwd"
}
wait_while_alive "$program" 60 changed || fail "the tray icon did not change after the login"

# "退 出" is the menu's last item: open the menu and choose it by keyboard.
visible_windows() { xdotool search --onlyvisible --class tovik 2>/dev/null | wc -l; }
before=$(visible_windows)
menu_open() { [ "$(visible_windows)" -gt "$before" ]; }
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
wait_while_alive "$program" 60 menu_open || fail "a right click on the icon opened no menu"
xdotool key Up Return
wait_program_end 60 || fail "the program did not end on 退 出"
status=0
wait "$program" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"

state="$TOVIK_HOME.state"
[ "$("$reg" --state "$state" query 'HKLM\Software\MarlStockclt' HNDL)" = "0" ] || fail "HNDL is not 0"
[ "$("$reg" --state "$state" query 'HKLM\Software\MarlStockclt\Setting' STKSWID)" = "0" ] || fail "STKSWID is not 0"
[ "$("$reg" --state "$state" query 'HKCU\Software\Huitianqi\Quorvex\Settings' SHOWINFOMASK)" = "-1" ] ||
  fail "SHOWINFOMASK is not -1"

# With its window up (FShow), the program still closes itself when no
# engine client has come within 20 seconds.
"$reg" --state "$state" add 'HKLM\Software\MarlStockclt\Setting' FShow --int 1
"$tovik" >"$work/tovik.out" 2>&1 &
program=$!
pids+=("$program")
wait_while_alive "$program" 60 xdotool search --onlyvisible --name "网络行情" ||
  fail "FShow did not show the window at start"
wait_program_end 120 || fail "the program with its window up did not close itself"
status=0
wait "$program" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status"
grep -q "did not end within" "$state/tovik.log" && fail "the shutdown hung until the halt watchdog ended it"
echo "PASS"
