#!/usr/bin/env bash
# Peak resident memory of the program at full load: the test quote server
# answers every request with the same 5,000-record quote block (550,004 bytes
# unpacked) at Stamp 0, and five tovik-tap clients take every frame. The
# program runs headless, then with its window and tray on an X server and
# tray host of its own (Xvfb, trayer), the window shown; each run prints the
# program's VmHWM beside its goal and what the clients received.
#   bench/program_rss.sh [--headless | --window] [BUILD_DIR] [SECONDS]
#   (default: both runs, build/release, 20 s each)
set -euo pipefail
runs="headless window"
case "${1:-}" in
  --headless) runs=headless; shift ;;
  --window) runs=window; shift ;;
esac
bin=${1:-build/release}
seconds=${2:-20}
address=127.78.0.1
source "$(dirname "$0")/../tests/support/desktop.sh"

# The goals, in kB of VmHWM.
declare -A goal_kb=([headless]=25000 [window]=50000)
declare -A label=([headless]="headless" [window]="with its window and tray")
declare -A peak_kb=()

# run KIND: one run of the program with five taps; sets peak_kb[KIND].
run() {
  local kind=$1
  work=$(mktemp -d /tmp/tovik-rss.XXXXXX)
  export TOVIK_HOME=$work/home TOVIK_RUNTIME_DIR=$work/run
  mkdir -p "$TOVIK_HOME/windows"
  pids=()
  desktop_pids=()
  trap 'end_processes "${pids[@]}" "${desktop_pids[@]}"; rm -rf "$work"' EXIT

  local front_end=--headless
  if [ "$kind" = window ]; then
    start_desktop "$work"
    front_end=
    # FShow: the window shows from the start.
    mkdir -m 700 "$TOVIK_HOME.state"
    "$bin/tools/tovik-reg/tovik-reg" --state "$TOVIK_HOME.state" \
      add 'HKLM\Software\MarlStockclt\Setting' FShow --int 1
  fi

  "$bin/tools/quote-sim/tovik-quote-sim" --listen "$address" --port 22223 --stamp 0 \
    --repeat-quotes 5000 --server-file "$TOVIK_HOME/windows/Tovikfwzz.cfg" >/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$TOVIK_HOME/windows/Tovikfwzz.cfg" ] && break; sleep 0.1; done

  "$bin/src/app/tovik" $front_end "Test" >"$work/tovik.out" 2>&1 &
  local program=$!
  local taps=()
  for i in 1 2 3 4 5; do
    "$bin/sdk/tovik-tap" --exe "Tap$i.exe" >/dev/null 2>"$work/tap$i.err" &
    taps+=($!)
  done

  sleep "$seconds"
  peak_kb[$kind]=$(awk '/VmHWM/ {print $2}' "/proc/$program/status")
  kill -TERM "${taps[@]}"
  wait "${taps[@]}" || true
  kill -TERM "$program"
  wait "$program" || true

  echo "peak resident memory of tovik, ${label[$kind]} (VmHWM): ${peak_kb[$kind]} kB"
  for i in 1 2 3 4 5; do
    echo "  tap$i: $(grep 'total frames' "$work/tap$i.err" || echo 'no frames')"
  done
  end_processes "${pids[@]}" "${desktop_pids[@]}"
  rm -rf "$work"
  trap - EXIT
}

for kind in $runs; do run "$kind"; done

echo "peak resident memory (VmHWM) against the goals:"
for kind in $runs; do
  verdict=met
  [ "${peak_kb[$kind]}" -le "${goal_kb[$kind]}" ] || verdict="NOT met"
  awk -v what="${label[$kind]}" -v kb="${peak_kb[$kind]}" -v goal="${goal_kb[$kind]}" \
    -v verdict="$verdict" 'BEGIN { printf "  %-26s %5.1f MB   goal <= %4.1f MB   %s\n",
      what ":", kb / 1000, goal / 1000, verdict }'
done
