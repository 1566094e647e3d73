#!/usr/bin/env bash
# Runs a command inside the build root with the checkout mounted at its own path.
# A private mount namespace makes every mount vanish with the command.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
checkout=$(cd "$here/.." && pwd)
root=${VANTREL_ROOT:-/var/cache/vantrel/rootfs}

[ -f "$root/.vantrel-packages" ] || "$here/root.sh"

exec unshare -m -- bash -euo pipefail -c '
  root=$1; checkout=$2; shift 2
  mount --make-rprivate /
  mkdir -p "$root$checkout"
  mount --bind "$checkout" "$root$checkout"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp"
  exec chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LC_ALL=C.UTF-8 \
    TERM="${TERM:-dumb}" CI="${CI:-}" VANTREL_LARGE_TESTS="${VANTREL_LARGE_TESTS:-}" bash -c "cd \"\$0\" && exec \"\$@\"" "$checkout" "$@"
' _ "$root" "$checkout" "$@"
