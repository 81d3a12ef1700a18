#!/usr/bin/env bash
# Installs what is missing, builds the debug preset and runs every test.
# This is the README's test command and the first step of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset debug >/dev/null
cmake --build --preset debug
ctest --preset debug
