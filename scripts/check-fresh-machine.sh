#!/usr/bin/env bash
# Checks the README's first promise: that its two commands work on a bare
# Debian 12 as root. Makes a minimal Debian 12 root with debootstrap, clones
# this repository's committed state into it, runs the demo and the test
# command there, and prints how long each took.
#
#     bash scripts/check-fresh-machine.sh [ROOT]
#
# ROOT is where the new system goes (default /var/tmp/launcher-fresh-debian12);
# it is made anew each time. Needs root, a few GB of disk and Debian's mirror
# (DEBIAN_MIRROR, default http://deb.debian.org/debian).
set -euo pipefail

repository=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/var/tmp/launcher-fresh-debian12}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: debootstrap and chroot need it" >&2
  exit 2
fi
for tool in debootstrap git; do
  if ! command -v "$tool" >/dev/null; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap git >/dev/null
    break
  fi
done

mounts=()
unmount_all() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[i]}" 2>/dev/null || true
  done
}
trap unmount_all EXIT
mount_in_root() { # TYPE-OR-BIND SOURCE TARGET
  mkdir -p "$root/$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$root/$3"; else mount -t "$1" "$2" "$root/$3"; fi
  mounts+=("$root/$3")
}

seconds() { date +%s; }
elapsed() { echo $(($2 - $1)); }

echo "== making a minimal Debian 12 in $root"
# A run that was killed can leave the host's /dev mounted in the old root:
# unmount whatever is there, and never let the removal cross into a mount.
awk -v root="$root/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r | while read -r m; do
  umount -l "$m"
done
rm -rf --one-file-system "$root"
started=$(seconds)
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 \
  || { tail -n 20 "$root.debootstrap.log"; exit 1; }
# What a fresh Debian 12 installation lists.
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
made=$(seconds)

echo "== cloning $repository (committed state: $(git -C "$repository" rev-parse --short HEAD))"
git clone --quiet "$repository" "$root/root/launcher"

mount_in_root proc proc proc
mount_in_root sysfs sysfs sys
mount_in_root bind /dev dev
mount_in_root bind /dev/pts dev/pts
mount_in_root tmpfs tmpfs dev/shm

in_root() { # COMMAND: runs it in the clone, with a clean environment
  chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c "cd /root/launcher && $1"
}

status=0
echo "== bash scripts/demo.sh"
demo_started=$(seconds)
in_root "bash scripts/demo.sh" || { echo "demo FAILED"; status=1; }
demo_ended=$(seconds)

echo "== bash scripts/test.sh"
in_root "bash scripts/test.sh" || { echo "test command FAILED"; status=1; }
tests_ended=$(seconds)

echo
echo "minimal Debian 12 root made in $(elapsed "$started" "$made") s"
echo "bash scripts/demo.sh (installs, builds, runs): $(elapsed "$demo_started" "$demo_ended") s"
echo "bash scripts/test.sh (every test):             $(elapsed "$demo_ended" "$tests_ended") s"
[ $status -eq 0 ] && echo "both commands passed on a fresh Debian 12" || echo "a command FAILED on a fresh Debian 12"
exit $status
