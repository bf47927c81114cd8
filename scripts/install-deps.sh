#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, as root.
# Idempotent: asks apt for nothing when everything is there already.
set -euo pipefail

# The distribution's default LLVM, not a numbered one: the toolchain files and
# the fuzz preset call clang, lld and the llvm tools by their plain names.
packages=(
  cmake ninja-build g++ libgtest-dev python3
  g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64
  clang lld llvm libclang-rt-dev
  wine wine32:i386
  python3-pefile python3-defusedxml
  osslsigncode openssl xorriso
)

# Wine's 32-bit half comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
