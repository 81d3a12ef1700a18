#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time (seconds,
# default 15), starting from a seed corpus written by tovik_fuzz_seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-15}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
work=build/fuzz/corpus
rm -rf "$work" && mkdir -p "$work"
"$bin/tovik_fuzz_seeds" "$work"
for target in "$bin"/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "$work/$name"
  echo "== $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
    "$work/$name" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$name failed"; exit 1; }
done
