#!/usr/bin/env bash
# Formats every C++ source of the project with clang-format (.clang-format at
# the top). With --check it changes nothing: it names each file that is not
# formatted and exits 1 if there is one. A deliberate table may switch the
# formatter off around itself with "// clang-format off" and "// clang-format on".
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  "") mode=fix ;;
  --check) mode=check ;;
  -h | --help)
    echo "usage: scripts/format.sh [--check]"
    exit 0
    ;;
  *)
    echo "usage: scripts/format.sh [--check]" >&2
    exit 2
    ;;
esac

command -v clang-format >/dev/null || { echo "format: clang-format is missing (scripts/install-deps.sh)" >&2; exit 1; }

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "$mode" = fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi

unformatted=0
for file in "${files[@]}"; do
  if ! clang-format --dry-run -Werror "$file" >/dev/null 2>&1; then
    echo "not formatted: $file (scripts/format.sh formats it)" >&2
    unformatted=$((unformatted + 1))
  fi
done
[ "$unformatted" -eq 0 ] || { echo "format: $unformatted file(s) not formatted" >&2; exit 1; }
echo "format: every C++ file is formatted"
