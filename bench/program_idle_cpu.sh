#!/usr/bin/env bash
# CPU the program uses while it idles: window and tray on an X server and
# tray host of its own, the window hidden, no session (automatic connection
# off) and test mode (so it does not close for want of engine clients).
# After a settling time, the process's user and system time over SECONDS is
# divided by the wall time.
#   bench/program_idle_cpu.sh [BUILD_DIR] [SECONDS]   (default build/release, 30 s)
set -euo pipefail
bin=${1:-build/release}
seconds=${2:-30}
work=$(mktemp -d /tmp/tovik-idle.XXXXXX)
export TOVIK_HOME=$work/home TOVIK_RUNTIME_DIR=$work/run
mkdir -p "$TOVIK_HOME/windows"
source "$(dirname "$0")/../tests/support/desktop.sh"
pids=()
trap 'end_processes "${pids[@]}" "${desktop_pids[@]}"; rm -rf "$work"' EXIT

start_desktop "$work"
mkdir -m 700 "$TOVIK_HOME.state"
"$bin/tools/tovik-reg/tovik-reg" --state "$TOVIK_HOME.state" \
  add 'HKLM\Software\MarlStockclt\Setting' AutoCNT --int 0

"$bin/src/app/tovik" "Test" >"$work/tovik.out" 2>&1 &
program=$!
pids+=("$program")
sleep 3

ticks() { awk '{print $14 + $15}' "/proc/$program/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
after=$(ticks)
end=$(date +%s.%N)
awk -v t=$((after - before)) -v hz="$hz" -v s="$start" -v e="$end" 'BEGIN {
  printf "idle CPU of tovik (window hidden, no session): %.3f %% over %.1f s (goal: under 1 %%)\n",
    100 * t / hz / (e - s), e - s }'
