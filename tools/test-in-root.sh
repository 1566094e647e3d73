#!/usr/bin/env bash
# Checks that tools/in-root.sh works from checkouts at the paths users pick: under
# /tmp (which the root covers with its own tmpfs), /root and /home, with a space or
# shell quoting characters in the path, and behind a symlink of the root's own.
# Each case is a temporary clone carrying this checkout's tools; the root is used
# as it is (in-root.sh builds it only when it is missing).
set -euo pipefail

here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
source_checkout=$(CDPATH='' cd -- "$here/.." && pwd)
root=$(realpath -m -- "${VANTREL_ROOT:-/var/cache/vantrel/rootfs}")

failures=0
checks=0
bases=()

fail() {
  echo "FAIL [$1]: $2" >&2
  failures=$((failures + 1))
}

# expect CASE WHAT EXPECTED ACTUAL
expect() {
  checks=$((checks + 1))
  if [ "$3" != "$4" ]; then
    fail "$1" "$2: expected $(printf %q "$3"), got $(printf %q "$4")"
  fi
}

cleanup() {
  local base
  for base in "${bases[@]}"; do
    rm -rf -- "$base"
    # Mount points that in-root.sh left in the root for clones outside /tmp.
    # Only empty directories go; a path the root owns stays.
    rmdir -- "$root$base/checkout" "$root$base" 2>/dev/null || true
  done
}
trap cleanup EXIT

# clone PARENT SUFFIX: sets $cloned to a new clone at PARENT/<unique>SUFFIX/checkout
clone() {
  local base
  base=$(mktemp -d -- "$1/vantrel-in-root.XXXXXX")
  bases+=("$base")
  if [ -n "$2" ]; then
    mv -- "$base" "$base$2"
    bases[-1]=$base$2
    base=$base$2
  fi
  git clone -q -- "$source_checkout" "$base/checkout"
  # The tools under test are this checkout's, committed or not.
  cp -- "$here/in-root.sh" "$here/root.sh" "$here/root-packages.txt" "$base/checkout/tools/"
  cloned=$base/checkout
}

# check CASE DIR: DIR is the checkout's path as the user reaches it (the shell's
# pwd keeps that path where a symlink led to it; /bin/pwd would resolve it)
check() {
  local name=$1 dir=$2 run=("$2/tools/in-root.sh") out
  # As make calls it: by a relative path from the checkout.
  if ! out=$(cd -- "$dir" && tools/in-root.sh sh -c pwd 2>&1); then
    checks=$((checks + 1))
    fail "$name" "in-root.sh pwd failed: $out"
    return
  fi
  expect "$name" "working directory in the root" "$dir" "$out"
  # A CDPATH that makes cd print where it went must not spoil the paths.
  expect "$name" "working directory with CDPATH set" "$dir" \
    "$(cd -- "$dir" && CDPATH=.: tools/in-root.sh sh -c pwd 2>&1)"

  expect "$name" "file listing in the root" "$(cd -- "$dir" && ls -A)" \
    "$(cd -- "$dir" && "${run[@]}" ls -A 2>&1)"

  # Written inside, seen outside: the checkout is the same directory, not a copy.
  (cd -- "$dir" && "${run[@]}" sh -c 'echo written-in-root > probe') || true
  expect "$name" "file written in the root" "written-in-root" "$(cat -- "$dir/probe" 2>&1)"
  rm -f -- "$dir/probe"

  # Arguments reach the command one for one; the host's environment stays outside.
  expect "$name" "arguments" "<a b><'\$HOME'><>" \
    "$(cd -- "$dir" && "${run[@]}" printf '<%s>' "a b" "'\$HOME'" "" 2>&1)"
  expect "$name" "environment" "" \
    "$(cd -- "$dir" && VANTREL_PROBE=leaked "${run[@]}" sh -c 'printf %s "${VANTREL_PROBE-}"' 2>&1)"

  # From another directory, by absolute path: the root still starts in the checkout.
  expect "$name" "working directory when called from elsewhere" "$dir" \
    "$(cd / && "${run[@]}" sh -c pwd 2>&1)"

  # The root's /tmp is a fresh one: nothing of the host's shows but the way to a
  # checkout that lies under it.
  local fresh_tmp=
  case $dir in /tmp/*) fresh_tmp=${dir#/tmp/}; fresh_tmp=${fresh_tmp%%/*} ;; esac
  expect "$name" "/tmp in the root" "tmpfs:$fresh_tmp" \
    "$(cd -- "$dir" && "${run[@]}" sh -c 'stat -f -c %T: /tmp && ls -A /tmp' 2>&1 | tr -d '\n')"

  # The namespace's mounts end with the command.
  expect "$name" "mounts left on the host" "" \
    "$(findmnt -rn -o TARGET | grep -F -- "$root/" || true)"
}

clone /tmp ''; check "under /tmp" "$cloned"
clone /root ''; check "under /root" "$cloned"
clone /root " it's \$HOME \"q\""; check "path with quotes and a dollar" "$cloned"
if [ -d /home ]; then
  clone /home ''; check "under /home" "$cloned"
  clone /home ' with space'; check "path with a space" "$cloned"
else
  echo "tools/test-in-root.sh: no /home here, so its cases are skipped"
  clone /root ' with space'; check "path with a space" "$cloned"
fi

# A symlink inside the root (Debian's var/run -> /run) leads to the mount point.
if [ "$(readlink -- "$root/var/run" || true)" = /run ] && [ -d /run ] && [ "$(readlink -f /var/run)" = /run ]; then
  clone /run ''
  check "through the root's var/run symlink" "/var$cloned"
fi

if [ "$failures" -ne 0 ]; then
  echo "tools/test-in-root.sh: $failures of $checks checks failed" >&2
  exit 1
fi
echo "tools/test-in-root.sh: all $checks checks passed"
