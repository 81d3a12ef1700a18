#!/bin/bash
# Checks the tovik command line from the outside: --help and --version answer
# and exit 0 without starting the program (no folder is made), and an unknown
# option prints the usage and exits 2. Every run is bounded.
# Usage: tovik_command_test.sh PATH-TO-tovik PROJECT-VERSION
set -u

tovik=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tovik-command-test-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Were the program to start, it would make these folders.
export TOVIK_HOME="$scratch/home" TOVIK_RUNTIME_DIR="$scratch/runtime"
export TOVIK_STATE_DIR="$scratch/state"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run ARGS...: sets status, out and err.
run() {
  out=$(timeout 10 "$tovik" "$@" 2>"$scratch/err")
  status=$?
  err=$(cat "$scratch/err")
}

for args in "--help" "-h" "--headless --help" "setup --help"; do
  # shellcheck disable=SC2086
  run $args
  [[ $status -eq 0 && $out == "usage: tovik"* && -z $err ]] || fail "$args: status $status, out '$out', err '$err'"
done

for args in "--version" "Test --version"; do
  # shellcheck disable=SC2086
  run $args
  [[ $status -eq 0 && $out == "tovik $version" ]] || fail "$args: status $status, out '$out'"
done

for args in "--bogus" "setup --frobnicate" "--help=yes"; do
  # shellcheck disable=SC2086
  run $args
  [[ $status -eq 2 && -z $out && $err == "tovik: unknown option "*"usage: tovik"* ]] ||
    fail "$args: status $status, out '$out', err '$err'"
done

# Metrics addresses that do not parse, or lie off loopback without
# --metrics-public, are usage errors like unknown options.
for args in "--metrics" "--metrics 127.0.0.1" "--metrics 127.0.0.1:99999" "--metrics-public" \
  "--metrics 0.0.0.0:9464" "--metrics 192.0.2.1:9464" "--metrics [::]:9464"; do
  # shellcheck disable=SC2086
  run $args
  [[ $status -eq 2 && -z $out && $err == "tovik: --metrics"*"usage: tovik"* ]] ||
    fail "$args: status $status, out '$out', err '$err'"
done
run --metrics 0.0.0.0:9464
[[ $err == *"add --metrics-public"* ]] || fail "a public address: err '$err'"

# --record takes a folder: without one it is a usage error, as is a folder
# left out before another option.
for args in "--record" "--headless --record" "--record --help" "--record -x Test"; do
  # shellcheck disable=SC2086
  run $args
  [[ $status -eq 2 && -z $out && $err == "tovik: --record needs a folder"*"usage: tovik"* ]] ||
    fail "$args: status $status, out '$out', err '$err'"
done
run --help
[[ $out == *"--record DIR"* ]] || fail "--help does not name --record"
run --record "$scratch/records" --version
[[ $status -eq 0 && ! -e $scratch/records ]] || fail "--record DIR --version: status $status, or the folder was made"

[[ -e $TOVIK_HOME || -e $TOVIK_RUNTIME_DIR || -e $TOVIK_STATE_DIR ]] && fail "a run made the program's folders"

# Standard output that goes away first (a pipe whose reader left with the
# same Ctrl-C) does not cut the exit short: the program still ends through
# its exit sequence, with status 0, not killed by SIGPIPE (141). It runs in
# test mode against the built-in loopback servers, where nothing listens, so
# it keeps writing its status lines.
piped=$scratch/piped
(
  export TOVIK_HOME=$piped/home TOVIK_RUNTIME_DIR=$piped/runtime TOVIK_STATE_DIR=$piped/state
  unset DISPLAY WAYLAND_DISPLAY
  exec "$tovik" --headless Test 2>/dev/null
) > >(head -c 1 >/dev/null) &
program=$!
# Its first connection attempt has been written out (and logged) by then.
for _ in $(seq 300); do
  grep -qs "connection to" "$piped/state/tovik.log" && break
  kill -0 "$program" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$program" 2>/dev/null
for _ in $(seq 300); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$program" 2>/dev/null; then
  kill -KILL "$program"
  fail "with its output gone, the program did not end within 30 s of SIGTERM"
fi
wait "$program"
status=$?
[[ $status -eq 0 ]] || fail "with its output gone, the program ended with status $status"

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all tovik command-line checks passed"
