#!/usr/bin/env bash
# Runs a command inside the build root with the checkout mounted at its own path.
# A private mount namespace makes every mount vanish with the command.
set -euo pipefail

# CDPATH would make cd print the directory and spoil the captured path.
here=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd)
checkout=$(CDPATH='' cd -- "$here/.." && pwd)
root=$(realpath -m -- "${VANTREL_ROOT:-/var/cache/vantrel/rootfs}")

[ -f "$root/.vantrel-packages" ] || "$here/root.sh"

# Runs in the new mount namespace with arguments: root, checkout, command.
read -r -d '' in_namespace <<'EOF' || true
root=$1; checkout=$2; shift 2
mount --make-rprivate /
# The root's own mounts go first and the checkout last, so that a checkout under
# /tmp lies on top of the fresh tmpfs instead of being hidden by it.
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
# The mount point is found as the root resolves the path, so that a symlink in
# the root (var/run -> /run) leads to it and never out onto the host.
target=$root$(chroot "$root" realpath -m -- "$checkout")
mkdir -p -- "$target"
mount --rbind "$checkout" "$target"
exec chroot "$root" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/root LC_ALL=C.UTF-8 \
  TERM="${TERM:-dumb}" CI="${CI:-}" VANTREL_LARGE_TESTS="${VANTREL_LARGE_TESTS:-}" \
  bash -c 'cd -- "$0" && exec "$@"' "$checkout" "$@"
EOF

exec unshare -m -- bash -euo pipefail -c "$in_namespace" in-root.sh "$root" "$checkout" "$@"
