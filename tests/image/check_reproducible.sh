#!/usr/bin/env bash
# Builds the launcher again from a copy of the sources in another folder and
# checks that the image is the same to the byte: no time stamp and no build
# path may reach it.
#     check_reproducible.sh SOURCE_DIR BUILT_IMAGE WORK_DIR TOOLCHAIN_FILE BUILD_TYPE
# TOOLCHAIN_FILE is relative to SOURCE_DIR, so the copy builds with its own.
set -euo pipefail
if [ $# -ne 5 ]; then
  echo "usage: $0 SOURCE_DIR BUILT_IMAGE WORK_DIR TOOLCHAIN_FILE BUILD_TYPE" >&2
  exit 2
fi
source_dir=$1 built=$2 work=$3 toolchain=$4 build_type=$5

rm -rf "$work"
mkdir -p "$work/elsewhere/copy"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/elsewhere/copy" -xf -
cd "$work/elsewhere/copy"
cmake -S . -B build/again -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build build/again --target start >/dev/null
again=build/again/start.exe

echo "first build:  $built ($(stat -c %s "$built") bytes, sha256 $(sha256sum < "$built" | cut -c1-16))"
echo "second build: $PWD/$again ($(stat -c %s "$again") bytes, sha256 $(sha256sum < "$again" | cut -c1-16))"
if ! cmp "$built" "$again"; then
  echo "the two builds differ"
  exit 1
fi
echo "identical"
