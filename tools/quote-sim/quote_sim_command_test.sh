#!/bin/bash
# Checks tovik-quote-sim from the outside: it answers --help and --version,
# refuses unknown options and an address off this machine before binding
# anything, and it listens, takes a connection, serves its web files and
# exits 0 on SIGTERM. Every wait is bounded.
# Usage: quote_sim_command_test.sh PATH-TO-tovik-quote-sim PROJECT-VERSION
set -u

sim=$1
version=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A non-loopback address: exit status 2 and a message, at once.
err=$(timeout 10 "$sim" --listen 10.0.0.1 --port 0 2>&1 >/dev/null)
status=$?
[[ $status -eq 2 ]] || fail "--listen 10.0.0.1 exited $status (want 2)"
[[ $err == *"loopback"* ]] || fail "--listen 10.0.0.1 said: $err"

# A bad command line is refused the same way, with the usage.
timeout 10 "$sim" --port notaport >/dev/null 2>&1
status=$?
[[ $status -eq 2 ]] || fail "--port notaport exited $status (want 2)"
err=$(timeout 10 "$sim" --bogus 2>&1 >/dev/null)
status=$?
[[ $status -eq 2 ]] || fail "--bogus exited $status (want 2)"
[[ $err == *"usage: tovik-quote-sim"* ]] || fail "--bogus said: $err"
timeout 10 "$sim" --port 0 --web-port 0 --web-file /x=/nonexistent/file >/dev/null 2>&1
status=$?
[[ $status -eq 2 ]] || fail "--web-file of a missing file exited $status (want 2)"

# --replay needs a recording that holds a session, and a known pace.
timeout 10 "$sim" --port 0 --replay /nonexistent/recording >/dev/null 2>&1
status=$?
[[ $status -eq 2 ]] || fail "--replay of a missing path exited $status (want 2)"
empty=$(mktemp -d)
err=$(timeout 10 "$sim" --port 0 --replay "$empty" 2>&1 >/dev/null)
status=$?
rmdir "$empty"
[[ $status -eq 2 && $err == *"no session in the recording"* ]] ||
  fail "--replay of an empty folder exited $status with: $err"
timeout 10 "$sim" --port 0 --replay /tmp --replay-pace slow >/dev/null 2>&1
status=$?
[[ $status -eq 2 ]] || fail "--replay-pace slow exited $status (want 2)"

# --help and --version answer at once, whatever comes with them.
out=$(timeout 10 "$sim" --port 0 --help)
status=$?
[[ $status -eq 0 && $out == usage:* ]] || fail "--help exited $status with: $out"
[[ $out == *"--web-port N"* && $out == *"--web-file URLPATH=FILE"* ]] || fail "--help lacks the web side"
[[ $out == *"--replay FILE_OR_DIR"* && $out == *"--replay-pace recorded|fast"* ]] || fail "--help lacks the replay"
out=$(timeout 10 "$sim" --version)
status=$?
[[ $status -eq 0 && $out == "tovik-quote-sim $version" ]] || fail "--version exited $status with: $out"

# Start on free ports, connect once, fetch the web files, stop with SIGTERM.
# timeout passes the SIGTERM on and kills a server that outlives 30 seconds.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'financial data' >"$work/fin.dat"
coproc SIM {
  exec timeout -s KILL 30 "$sim" --listen 127.0.0.1 --port 0 --stocks 10 --stamp 50 \
    --web-port 0 --speed-size 5000 --web-file "/zentaqdata/ftfin.CWD=$work/fin.dat"
}
sim_pid=$SIM_PID
line=""
read -r -t 10 line <&"${SIM[0]}"
if [[ $line =~ ^listening\ on\ 127\.0\.0\.1:([0-9]+)$ ]]; then
  port=${BASH_REMATCH[1]}
  if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
    exec 3<&- 3>&-
  else
    fail "could not connect to port $port"
  fi
else
  fail "first line was '$line'"
fi
line=""
read -r -t 10 line <&"${SIM[0]}"
if [[ $line =~ ^web\ on\ (http://127\.0\.0\.1:[0-9]+)/$ ]]; then
  web=${BASH_REMATCH[1]}
  fetch() { curl -s --noproxy '*' --max-time 10 "$web$1"; }
  [[ $(fetch /zentaqdata/ftfin.CWD) == "financial data" ]] || fail "the web file did not come back"
  size=$(fetch /data/testspeed.rar | wc -c)
  [[ $size -eq 5000 ]] || fail "the speed file had $size bytes (want 5000)"
else
  fail "second line was '$line'"
fi
kill -TERM "$sim_pid"
wait "$sim_pid"
status=$?
[[ $status -eq 0 ]] || fail "exit status after SIGTERM was $status (want 0)"

if [[ $failures -ne 0 ]]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all tovik-quote-sim checks passed"
