# A desktop of one's own for window tests and benchmarks: an X server
# (Xvfb) on a display number it picks for itself, and a tray host (trayer).
# Source it, then call start_desktop WORK_FOLDER; it exports DISPLAY and
# appends the two processes to the array `desktop_pids` for the caller to end.

desktop_pids=()

start_desktop() {
  local work=$1
  local tool
  for tool in Xvfb trayer xdotool; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/install-deps.sh" >&2; return 1; }
  done
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
  desktop_pids+=($!)
  exec 3>&-
  local _
  for _ in $(seq 150); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel \
    --height 24 --transparent false >"$work/trayer.out" 2>&1 &
  desktop_pids+=($!)
  for _ in $(seq 150); do xdotool search --onlyvisible --class trayer >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "the tray host did not start" >&2
  return 1
}
