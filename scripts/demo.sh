#!/usr/bin/env bash
# The program's main job against an embedded default, on this machine alone:
# a test quote server on a loopback address of its own, the tovik program
# (with fresh home and runtime folders, and a server file that points at that
# server) and one tovik-tap engine client that prints the live quotes it is
# relayed. Installs and builds what is missing first. Ctrl-C stops all three.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tovik tovik-tap tovik-quote-sim >/dev/null

bin=build/release
address=127.77.0.1   # the program's default port choice is 22223
demo=$(mktemp -d /tmp/tovik-demo.XXXXXX)
export TOVIK_HOME=$demo/home TOVIK_RUNTIME_DIR=$demo/run
mkdir -m 700 "$TOVIK_HOME" && mkdir "$TOVIK_HOME/windows"
echo "demo folders: $demo (quote server $address:22223)"

pids=()
stop() {
  trap - INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM

"$bin/tools/quote-sim/tovik-quote-sim" --listen "$address" --port 22223 \
  --server-file "$TOVIK_HOME/windows/Tovikfwzz.cfg" > >(sed -u 's/^/server | /') 2>&1 &
server=$!
for _ in $(seq 100); do [ -s "$TOVIK_HOME/windows/Tovikfwzz.cfg" ] && break; sleep 0.1; done

"$bin/src/app/tovik" > >(sed -u 's/^/tovik  | /') 2>&1 &
program=$!
"$bin/sdk/tovik-tap" --records > >(sed -u 's/^/tap    | /') 2>/dev/null &
tap=$!
# The tap leaves first, so that the program is not left without a client.
pids=("$tap" "$program" "$server")

# Runs until Ctrl-C, or until the program ends by itself.
wait "$program" || true
stop
