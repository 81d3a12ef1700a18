#!/bin/bash
# Checks tovik-reg from the outside: outputs and exit status of each command,
# against a store in a temporary state folder of its own.
# Usage: tovik_reg_test.sh PATH-TO-tovik-reg PROJECT-VERSION
set -u

reg=$1
version=$2
home=$(mktemp -d "${TMPDIR:-/tmp}/tovik-reg-test-XXXXXX")
trap 'rm -rf "$home"' EXIT
failures=0

# expect STATUS EXPECTED-STDOUT ARGS...: runs tovik-reg --state $home ARGS.
expect() {
  local want_status=$1 want_out=$2
  shift 2
  local out status
  out=$("$reg" --state "$home" "$@" 2>"$home/stderr")
  status=$?
  if [[ $status -ne $want_status || "$out" != "$want_out" ]]; then
    echo "FAIL: tovik-reg $*"
    echo "  status $status (want $want_status)"
    echo "  stdout: $(printf %q "$out") (want $(printf %q "$want_out"))"
    echo "  stderr: $(cat "$home/stderr")"
    failures=$((failures + 1))
  fi
}

expect_stderr() {
  if ! grep -qF -- "$1" "$home/stderr"; then
    echo "FAIL: stderr lacks '$1': $(cat "$home/stderr")"
    failures=$((failures + 1))
  fi
}

key='HKLM\Software\MarlStockclt'

# Reading an empty home finds nothing and makes no store.
expect 1 "" query "$key" HNDL
expect_stderr 'tovik-reg: value not found: HKLM\Software\MarlStockclt HNDL'
[[ -e "$home/registry.db" ]] && { echo "FAIL: query made a store"; failures=$((failures + 1)); }

expect 0 "" add "$key" HNDL --int -1
expect 0 "" add 'hkey_local_machine\SOFTWARE\marlstockclt\' Provider --string 'Tovik网络'
expect 0 "" add "$key\\Setting" AutoCNT --int 1
expect 0 "" add 'HKCU\Software\MarlStockclt' HNDL --int 7
expect 0 "" add "$key" Pswd --string 'dp1:c2VjcmV0'

expect 0 "-1" query "$key" hndl
expect 0 "7" query 'hkcu\software\marlstockclt' HNDL
expect 0 "Tovik网络" query "$key" PROVIDER
expect 0 "dp1:c2VjcmV0" query "$key" Pswd
expect 0 $'HNDL\tinteger\t-1\nProvider\tstring\tTovik网络\nPswd\tstring\tdp1:c2VjcmV0' \
  query 'HKEY_LOCAL_MACHINE\Software\MarlStockclt'
expect 0 "" query 'HKLM\Software'  # exists as a parent, holds no values
expect 1 "" query 'HKLM\Software\Missing'
expect_stderr 'tovik-reg: key not found: HKLM\Software\Missing'

expect 0 "" add "$key" HNDL --string 'now text'
expect 0 "now text" query "$key" HNDL
expect 0 "" delete "$key" HNDL
expect 1 "" query "$key" HNDL
expect 1 "" delete "$key" HNDL
expect_stderr 'tovik-reg: value not found: HKLM\Software\MarlStockclt HNDL'

expect 0 "" add "$key" Min --int -2147483648
expect 0 "-2147483648" query "$key" Min

# Usage errors.
expect 2 "" add "$key" Big --int 2147483648
expect 2 "" add "$key" Bad --int 12x
expect 2 "" add "$key" NoType 5
expect 2 "" add 'HKCR\Software' X --int 1
expect 2 "" query
expect 2 "" frobnicate "$key"
expect 2 "" delete "$key"
expect_stderr 'usage: tovik-reg'

help=$("$reg" --help)
[[ $? -eq 0 && "$help" == usage:* ]] || { echo "FAIL: --help"; failures=$((failures + 1)); }
expect 0 "tovik-reg $version" --version
expect 0 "tovik-reg $version" --version query "$key"
expect 2 "" --bogus query "$key"
expect_stderr 'tovik-reg: unknown option --bogus'
expect_stderr 'usage: tovik-reg'

# A file that is not a store is a store error.
bad=$(mktemp -d "${TMPDIR:-/tmp}/tovik-reg-bad-XXXXXX")
printf 'this is not a database file, only text, long enough for a header\n' >"$bad/registry.db"
"$reg" --state "$bad" query "$key" HNDL 2>/dev/null
status=$?
rm -rf "$bad"
[[ $status -eq 3 ]] || { echo "FAIL: broken store gave status $status, want 3"; failures=$((failures + 1)); }

# Without --state the store is found as the program finds it: in
# $TOVIK_STATE_DIR, else beside $TOVIK_HOME, never inside the home.
out=$(TOVIK_STATE_DIR="$home" "$reg" query "$key\\Setting" AutoCNT 2>&1)
[[ "$out" == "1" ]] || { echo "FAIL: TOVIK_STATE_DIR not used: $out"; failures=$((failures + 1)); }
mkdir -p "$home/prog.state"
cp "$home/registry.db" "$home/prog.state/"
out=$(TOVIK_HOME="$home/prog" "$reg" query "$key\\Setting" AutoCNT 2>&1)
[[ "$out" == "1" ]] || { echo "FAIL: the store beside TOVIK_HOME not used: $out"; failures=$((failures + 1)); }
"$reg" --state "$home/new" add "$key" X --int 1
[[ "$(stat -c %a "$home/new")" == "700" ]] || { echo "FAIL: a new state folder is not private"; failures=$((failures + 1)); }

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all tovik-reg checks passed"
