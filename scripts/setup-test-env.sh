#!/usr/bin/env bash
# Prepares this machine for the tests that need more than packages: the local
# account that the SOCKS5 tests log in to dante with (dante checks user names
# and passwords against the system's password database). Safe to run again.
# Needs root; without it, it says what is missing and changes nothing.
set -euo pipefail

user=tovik-socks
password=tovik-socks-test  # a test account on a test machine, known to the tests

if [ "$(id -u)" -ne 0 ]; then
  if ! id -u "$user" >/dev/null 2>&1; then
    echo "setup-test-env: not root; the SOCKS5 login tests need the $user account (run this as root)" >&2
  fi
  exit 0
fi

if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
echo "$user:$password" | chpasswd
