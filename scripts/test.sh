#!/usr/bin/env bash
# Installs what is missing, builds the asan preset (a debug build with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test.
# This is the README's test command and the first step of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan
