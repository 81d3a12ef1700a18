#!/usr/bin/env bash
# Peak resident memory of the program at full load: the test quote server
# answers every request with the same 5,000-record quote block (550,004 bytes
# unpacked) at Stamp 0, and five tovik-tap clients take every frame. Headless
# by default; with --window the program runs with its window and tray on an
# X server and tray host of its own (Xvfb, trayer), the window shown.
# Prints the program's VmHWM and what the clients received.
#   bench/program_rss.sh [--window] [BUILD_DIR] [SECONDS]   (default build/release, 20 s)
set -euo pipefail
window=false
if [ "${1:-}" = "--window" ]; then window=true; shift; fi
bin=${1:-build/release}
seconds=${2:-20}
address=127.78.0.1
work=$(mktemp -d /tmp/tovik-rss.XXXXXX)
export TOVIK_HOME=$work/home TOVIK_RUNTIME_DIR=$work/run
mkdir -p "$TOVIK_HOME/windows"
source "$(dirname "$0")/../tests/support/desktop.sh"
pids=()
trap 'end_processes "${pids[@]}" "${desktop_pids[@]}"; rm -rf "$work"' EXIT

front_end=--headless
if $window; then
  start_desktop "$work"
  front_end=
  # FShow: the window shows from the start.
  mkdir -m 700 "$TOVIK_HOME.state"
  "$bin/tools/tovik-reg/tovik-reg" --state "$TOVIK_HOME.state" \
    add 'HKLM\Software\MarlStockclt\Setting' FShow --int 1
fi

"$bin/tools/quote-sim/tovik-quote-sim" --listen "$address" --port 22223 --stamp 0 \
  --repeat-quotes 5000 --server-file "$TOVIK_HOME/windows/Tovikfwzz.cfg" >/dev/null &
server=$!
pids+=("$server")
for _ in $(seq 100); do [ -s "$TOVIK_HOME/windows/Tovikfwzz.cfg" ] && break; sleep 0.1; done

"$bin/src/app/tovik" $front_end "Test" >"$work/tovik.out" 2>&1 &
program=$!
taps=()
for i in 1 2 3 4 5; do
  "$bin/sdk/tovik-tap" --exe "Tap$i.exe" >/dev/null 2>"$work/tap$i.err" &
  taps+=($!)
done

sleep "$seconds"
peak=$(awk '/VmHWM/ {print $2, $3}' "/proc/$program/status")
kill -TERM "${taps[@]}"
wait "${taps[@]}" || true
kill -TERM "$program"; wait "$program" || true

if $window; then kind="with its window and tray"; else kind="headless"; fi
echo "peak resident memory of tovik, $kind (VmHWM): $peak"
for i in 1 2 3 4 5; do
  echo "tap$i: $(grep 'total frames' "$work/tap$i.err" || echo 'no frames')"
done
