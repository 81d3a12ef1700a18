#!/usr/bin/env bash
# Checks the layer rule on the sources: a folder under src/ includes headers
# only of itself and of the layers its CMakeLists.txt links (DEPS, followed
# through), and those layers come before it in the README's layout table.
# Every layer's include path reaches all of src/, so the compiler alone
# would let an upward include through. Tests may also include the tests'
# support folder, the test quote server and their TEST_DEPS.
# Prints each breach as file:line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A folder_of  # target name -> folder under src/
declare -A deps_of    # folder -> folders it links directly
declare -A test_deps_of

# The folders of src/ that are layers, in the README's order.
readme_order=()
while read -r folder; do
  readme_order+=("$folder")
done < <(sed -nE 's/^\| `src\/([a-z/]+)\/` \|.*/\1/p' README.md)

layer_folders=()
for list in $(find src -name CMakeLists.txt | sort); do
  folder=${list#src/}
  folder=${folder%/CMakeLists.txt}
  call=$(tr '\n' ' ' <"$list" | grep -oE 'tovik_layer\([^)]*\)' || true)
  [ -n "$call" ] || continue
  name=$(sed -E 's/tovik_layer\( *([a-z_]+).*/\1/' <<<"$call")
  folder_of[$name]=$folder
  layer_folders+=("$folder")
  deps_of[$folder]=$(sed -E 's/\)$//; s/.* DEPS //; s/(PRIVATE_DEPS|TEST_DEPS).*//' <<<" $call")
  if grep -q TEST_DEPS <<<"$call"; then
    test_deps_of[$folder]=$(sed -E 's/\)$//; s/.*TEST_DEPS //' <<<"$call")
  fi
done

# Target names to folders, dropping what is not a layer (Qt6::Core, ...).
folders_of_targets() {
  local target
  for target in $1; do
    [ -n "${folder_of[$target]:-}" ] && echo "${folder_of[$target]}"
  done
  return 0
}

# Every folder a folder may include: itself and what it links, followed through.
allowed_for() {
  local -A seen=()
  local queue=("$1") next
  while [ ${#queue[@]} -gt 0 ]; do
    next=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${seen[$next]:-}" ] && continue
    seen[$next]=1
    # shellcheck disable=SC2207
    queue+=($(folders_of_targets "${deps_of[$next]:-}"))
  done
  echo "${!seen[@]}"
}

position_in_readme() {
  local i
  for i in "${!readme_order[@]}"; do
    [ "${readme_order[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

breaches=0
breach() {
  echo "$1" >&2
  breaches=$((breaches + 1))
}

for folder in "${layer_folders[@]}"; do
  at=$(position_in_readme "$folder")
  [ "$at" -ge 0 ] || breach "README.md: the layout table has no row for src/$folder/"
  for dep in $(folders_of_targets "${deps_of[$folder]}"); do
    [ "$(position_in_readme "$dep")" -lt "$at" ] ||
      breach "src/$folder/CMakeLists.txt: links $dep, which the README lists after $folder"
  done

  read -r -a allowed <<<"$(allowed_for "$folder")"
  test_allowed=("${allowed[@]}" support quote-sim)
  for dep in $(folders_of_targets "${test_deps_of[$folder]:-}"); do
    read -r -a more <<<"$(allowed_for "$dep")"
    test_allowed+=("${more[@]}")
  done
  [ -n "${test_deps_of[$folder]:-}" ] && grep -q tovik_quote_sim <<<"${test_deps_of[$folder]}" &&
    test_allowed+=(quote-sim)

  for file in "src/$folder"/*.h "src/$folder"/*.cpp; do
    [ -e "$file" ] || continue
    if [[ $file == *_test.cpp || $file == *_fixture.h || $file == *_test_*.h ]]; then
      permitted=" ${test_allowed[*]} "
    else
      permitted=" ${allowed[*]} "
    fi
    while IFS=: read -r line included; do
      # The folder an include names: the longest layer folder it starts with.
      named=""
      for candidate in "${layer_folders[@]}" support quote-sim; do
        if [[ $included == "$candidate"/* && ${#candidate} -gt ${#named} ]]; then
          named=$candidate
        fi
      done
      [ -n "$named" ] || continue
      [[ $permitted == *" $named "* ]] ||
        breach "$file:$line: includes \"$included\"; src/$folder/ may include only: ${permitted# }"
    done < <(grep -nE '^#include "' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)".*/\1:\2/')
  done
done

if [ "$breaches" -gt 0 ]; then
  echo "check-layers: $breaches breach(es) of the layer rule" >&2
  exit 1
fi
echo "check-layers: every include keeps to the layer rule (${#layer_folders[@]} layers)"
