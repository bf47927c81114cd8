#!/usr/bin/env bash
# Builds the launcher again from a copy of the sources in another folder and
# checks that the image is the same to the byte: no time stamp and no build
# path may reach it.
#     check_reproducible.sh SOURCE_DIR BUILT_IMAGE WORK_DIR PRESET
set -euo pipefail
source_dir=$1 built=$2 work=$3 preset=$4

rm -rf "$work"
mkdir -p "$work/elsewhere/copy"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/elsewhere/copy" -xf -
cd "$work/elsewhere/copy"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target start >/dev/null
again=build/$preset/start.exe

echo "first build:  $built ($(stat -c %s "$built") bytes, sha256 $(sha256sum < "$built" | cut -c1-16))"
echo "second build: $PWD/$again ($(stat -c %s "$again") bytes, sha256 $(sha256sum < "$again" | cut -c1-16))"
if ! cmp "$built" "$again"; then
  echo "the two builds differ"
  exit 1
fi
echo "identical"
