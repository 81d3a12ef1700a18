# A desktop of one's own for window tests and benchmarks: an X server
# (Xvfb) on a display number it picks for itself, and a tray host (trayer).
# Source it, then call start_desktop WORK_FOLDER; it exports DISPLAY and
# appends the two processes to the array `desktop_pids` at once, so that the
# caller ends them whether or not the start succeeded. On a failure it says
# which one did not start and prints that one's own output.
#
# The waits are on events (the display number written, the tray's window
# mapped) with a bound that holds on a busy machine, and end at once when
# the process waited for has ended.

desktop_pids=()

# wait_while_alive PID SECONDS COMMAND...: true once COMMAND succeeds; false
# when PID has ended or SECONDS have passed.
wait_while_alive() {
  local pid=$1 seconds=$2 _
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || { "$@" >/dev/null 2>&1; return; }
    sleep 0.1
  done
  return 1
}

start_desktop() {
  local work=$1
  local tool
  for tool in Xvfb trayer xdotool xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; return 1; }
  done
  exec 3>"$work/display"
  # -noreset: by default the server resets when its last client leaves, and
  # a client connecting meanwhile (the tray host, right after the readiness
  # check below disconnected) is refused: "cannot open display".
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.out" 2>&1 &
  local xvfb=$!
  desktop_pids+=("$xvfb")
  exec 3>&-
  if ! wait_while_alive "$xvfb" 60 test -s "$work/display"; then
    echo "Xvfb did not start; its output:" >&2
    cat "$work/xvfb.out" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  # The number is written as the server starts; clients are taken once it
  # answers.
  if ! wait_while_alive "$xvfb" 60 xdpyinfo; then
    echo "Xvfb on $DISPLAY did not answer; its output:" >&2
    cat "$work/xvfb.out" >&2
    return 1
  fi
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel \
    --height 24 --transparent false >"$work/trayer.out" 2>&1 &
  local tray=$!
  desktop_pids+=("$tray")
  if ! wait_while_alive "$tray" 60 xdotool search --onlyvisible --class trayer; then
    if kill -0 "$tray" 2>/dev/null; then
      echo "the tray host did not show its window within 60 s; its output:" >&2
    else
      echo "the tray host ended at start; its output:" >&2
    fi
    cat "$work/trayer.out" >&2
    echo "--- Xvfb on $DISPLAY ($(kill -0 "$xvfb" 2>/dev/null && echo running || echo ended)):" >&2
    cat "$work/xvfb.out" >&2
    return 1
  fi
}

# end_processes PID...: SIGTERM, up to 5 s for them to end, then SIGKILL;
# reaps those that are children of the caller. Never waits without bound.
end_processes() {
  local pid _
  [ $# -eq 0 ] && return 0
  kill "$@" 2>/dev/null || true
  for _ in $(seq 50); do
    local alive=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  kill -9 "$@" 2>/dev/null || true
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}
