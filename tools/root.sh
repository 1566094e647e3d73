#!/usr/bin/env bash
# Builds (or refreshes) the Debian unstable root in which vantrel is built and tested.
# The root lives outside the checkout so that repeated runs on one machine reuse it;
# a stamp holding the package list makes a changed list update the root.
set -euo pipefail

# CDPATH would make cd print the directory and spoil the captured path.
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
# The same absolute path as tools/in-root.sh uses, whatever the caller's directory.
root=$(realpath -m -- "${VANTREL_ROOT:-/var/cache/vantrel/rootfs}")
packages_file="$here/root-packages.txt"
stamp="$root/.vantrel-packages"

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

wanted=$(grep -v '^\s*#' "$packages_file" | tr -s ' \n' ' ' | sed 's/ $//')

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  exit 0
fi

if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
fi

if [ ! -f "$root/.vantrel-bootstrapped" ]; then
  rm -rf "$root.partial"
  debootstrap --variant=minbase sid "$root.partial"
  touch "$root.partial/.vantrel-bootstrapped"
  rm -rf "$root"
  mv "$root.partial" "$root"
fi

cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
# Installation runs inside its own mount namespace, so nothing stays mounted afterwards.
unshare -m -- bash -euo pipefail -c '
  root=$1; shift
  mount --make-rprivate /
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
    apt-get -o Acquire::Check-Valid-Until=false -qq update
  chroot "$root" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 \
    apt-get -o Acquire::Check-Valid-Until=false install -y -qq --no-install-recommends "$@"
  chroot "$root" apt-get clean
' _ "$root" $wanted

echo "$wanted" > "$stamp"
