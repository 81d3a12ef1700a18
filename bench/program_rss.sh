#!/usr/bin/env bash
# Peak resident memory of the headless program at full load: the test quote
# server answers every request with the same 5,000-record quote block
# (550,004 bytes unpacked) at Stamp 0, and five tovik-tap clients take every
# frame. Prints the program's VmHWM and what the clients received.
#   bench/program_rss.sh [BUILD_DIR] [SECONDS]      (default build/release, 20 s)
set -euo pipefail
bin=${1:-build/release}
seconds=${2:-20}
address=127.78.0.1
work=$(mktemp -d /tmp/tovik-rss.XXXXXX)
export TOVIK_HOME=$work/home TOVIK_RUNTIME_DIR=$work/run
mkdir -p "$TOVIK_HOME/windows"

"$bin/tools/quote-sim/tovik-quote-sim" --listen "$address" --port 22223 --stamp 0 \
  --repeat-quotes 5000 --server-file "$TOVIK_HOME/windows/Tovikfwzz.cfg" >/dev/null &
server=$!
for _ in $(seq 100); do [ -s "$TOVIK_HOME/windows/Tovikfwzz.cfg" ] && break; sleep 0.1; done

"$bin/src/app/tovik" --headless "Test" >"$work/tovik.out" 2>&1 &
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
kill -TERM "$server"; wait "$server" || true

echo "peak resident memory of tovik (VmHWM): $peak"
for i in 1 2 3 4 5; do
  echo "tap$i: $(grep 'total frames' "$work/tap$i.err" || echo 'no frames')"
done
rm -rf "$work"
