#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root.
# Idempotent: installs only what is missing, so a second run is quick.
set -euo pipefail

packages=(
  cmake ninja-build g++ libgtest-dev
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  clang lld libclang-rt-14-dev
  wine wine32:i386
  python3-pefile
)

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  [ "${need_update:-0}" = 1 ] || true
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
