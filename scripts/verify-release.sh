#!/usr/bin/env bash
# Checks a signed launcher against the sources it was built from: builds the
# launcher again from this checkout in a temporary folder, takes the signature
# off a copy of the signed file and compares the two byte for byte.
#     verify-release.sh SIGNED.EXE [PRESET]     PRESET: win32 (default) or win32-clang
# Prints "same" and exits 0 for the same bytes; prints "differs" and where,
# and exits 1, when they are not; exits 2 for bad input or when the check
# cannot be made.
#
# Signing appends the certificate table (after padding the file to a multiple
# of 8 bytes), points the certificate entry of the data directory at it and
# rewrites the checksum. remove-signature cuts the table off, zeroes the entry
# and computes the checksum once more, but keeps the padding. Launcher images
# end on their 512-byte file alignment, so they are never padded; a length
# that differs is a difference. How the checksum is compared:
# scripts/compare_release.py.
set -uo pipefail

usage="usage: verify-release.sh SIGNED.EXE [win32|win32-clang]"
fail() { echo "verify-release: $*" >&2; exit 2; }

if [ $# -lt 1 ] || [ $# -gt 2 ]; then fail "$usage"; fi
signed=$1 preset=${2:-win32}
case $preset in
  win32|win32-clang) ;;
  *) fail "unknown preset '$preset' ($usage)" ;;
esac

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ -f "$root/CMakePresets.json" ] || fail "no sources at $root"
for tool in cmake tar osslsigncode; do
  command -v "$tool" >/dev/null || fail "needs $tool"
done
/usr/bin/python3 -c 'import pefile' 2>/dev/null || fail "needs /usr/bin/python3 with pefile (python3-pefile)"

# The PE side: inspect SIGNED refuses what is not a signed PE file; compare
# REBUILT RELEASE prints "same", or "differs" and where (exit 1).
pe_tool() { /usr/bin/python3 "$root/scripts/compare_release.py" "$@"; }

# Before anything reads it: a FIFO would block the reader, a device or a huge
# file would be read without end. A signed launcher is a few KiB.
[ -e "$signed" ] || fail "cannot read $signed: no such file"
[ -f "$signed" ] || fail "$signed is not a regular file"
size=$(stat -L -c %s -- "$signed") || fail "cannot read $signed"
[ "$size" -le $((64 << 20)) ] || fail "$signed is $size bytes; a signed launcher is a few KiB, and this check reads no file over 64 MiB"
pe_tool inspect "$signed" || exit 2

work=$(mktemp -d "${TMPDIR:-/tmp}/verify-release.XXXXXX") || fail "cannot make a temporary folder"
trap 'rm -rf "$work"' EXIT
trap 'exit 2' HUP INT TERM
case $work/ in
  "$root"/*) fail "the temporary folder $work lies in the checkout; set TMPDIR to a folder outside it" ;;
esac

# The checkout as it is, without its build folders or its history.
mkdir "$work/sources" || fail "cannot make $work/sources"
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/sources" -xf - \
  || fail "cannot copy the sources to $work"
revision=$(git -C "$root" --no-optional-locks describe --always --dirty 2>/dev/null || echo "not a git checkout")
echo "sources:  $root ($revision)"

# Flags from the environment would reach the build; the presets alone say how
# the launcher is built.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS RCFLAGS
if ! (cd "$work/sources" && cmake --preset "$preset" && cmake --build --preset "$preset" --target start) \
     >"$work/build.log" 2>&1; then
  tail -n 20 "$work/build.log" >&2
  fail "the launcher does not build from $root with preset $preset"
fi
rebuilt=$work/sources/build/$preset/start.exe
echo "rebuilt:  $preset, $(stat -c %s "$rebuilt") bytes, sha256 $(sha256sum <"$rebuilt" | cut -d' ' -f1)"

stripped=$work/release-without-signature.exe
if ! osslsigncode remove-signature -in "$signed" -out "$stripped" >"$work/remove.log" 2>&1; then
  cat "$work/remove.log" >&2
  fail "cannot remove the signature from $signed"
fi
echo "release:  $signed, $(stat -c %s "$signed") bytes signed, $(stat -c %s "$stripped") without its signature," \
     "sha256 $(sha256sum <"$stripped" | cut -d' ' -f1)"

pe_tool compare "$rebuilt" "$stripped"
