#!/usr/bin/env bash
# Checks the README's first promise: that its two commands work on a bare
# Debian 12 as root. Makes a minimal Debian 12 root with debootstrap, clones
# this repository's committed state into it, runs the demo and the test
# command there, and prints how long each took.
#
#     bash scripts/check-fresh-machine.sh [ROOT]
#
# ROOT is where the new system goes (default /var/tmp/launcher-fresh-debian12);
# it is made anew each time, so an existing ROOT is removed only when an
# earlier run of this script made it. Needs root, a few GB of disk and
# Debian's mirror (DEBIAN_MIRROR, default http://deb.debian.org/debian).
set -euo pipefail

repository=$(cd "$(dirname "$0")/.." && pwd)
root=$(realpath -m "${1:-/var/tmp/launcher-fresh-debian12}")
marker=$root/.made-by-check-fresh-machine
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

# Processes started in the root (Wine's servers outlive the tests a while).
stop_processes_in_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  return 0
}
mounts_in_root() { awk -v root="$root/" 'index($2, root) == 1 { print $2 }' /proc/mounts | sort -r; }
unmount_all() {
  stop_processes_in_root
  mounts_in_root | while read -r m; do umount -l "$m" 2>/dev/null || true; done
}
trap unmount_all EXIT
mount_in_root() { # TYPE-OR-BIND SOURCE TARGET
  mkdir -p "$root/$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$root/$3"; else mount -t "$1" "$2" "$root/$3"; fi
}

seconds() { date +%s; }
elapsed() { echo $(($2 - $1)); }

echo "== making a minimal Debian 12 in $root"
if [ -e "$root" ] && [ ! -e "$marker" ]; then
  echo "$root exists and was not made by this script: give another ROOT" >&2
  exit 2
fi
# A run that was killed can leave the host's /dev mounted in the old root:
# unmount whatever is there, and remove nothing while anything still is.
unmount_all
if [ -n "$(mounts_in_root)" ]; then
  echo "still mounted below $root: $(mounts_in_root | tr '\n' ' ')" >&2
  exit 1
fi
rm -rf --one-file-system "$root"
started=$(seconds)
mkdir -p "$root" && touch "$marker"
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
