#!/usr/bin/env bash
# Checks a signed launcher against the sources it was built from: builds the
# launcher again from this checkout in a temporary folder, takes the signature
# off a copy of the signed file and compares the two byte for byte.
#     verify-release.sh SIGNED.EXE [PRESET]     PRESET: win32 (default) or win32-clang
# Prints "same" and exits 0 for the same bytes; prints "differs" and where,
# and exits 1, when they are not; exits 2 for bad input or when the check
# cannot be made.
#
# What signing changes, and how the comparison deals with it:
# - It appends the certificate table (after padding the file to a multiple of
#   8 bytes) and points the certificate entry of the data directory at it.
#   remove-signature cuts the table off and zeroes the entry, but keeps the
#   padding. Launcher images end on their 512-byte file alignment, so they
#   are never padded; a length that differs is a difference.
# - It rewrites the optional header's CheckSum, and remove-signature computes
#   it once more over what is left, so the signed file's own value is never
#   seen. GNU ld writes the right checksum, so the bytes come back exactly.
#   lld leaves the field 0, which nothing can bring back: for that field
#   alone, a 0 in the rebuilt image matches a CheckSum in the release that is
#   exactly the checksum of its other bytes. Any other value is a difference.
#   Those other bytes are compared first, as they are: where they differ, the
#   checksum differs too, and the first of them is the difference to report.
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

# inspect FILE: refuses what is not a signed PE file.
# compare REBUILT STRIPPED: "same", or "differs" and where (exit 1).
read -r -d '' pe_tool <<'EOF'
import sys
import pefile

CERTIFICATE_TABLE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def fail(message):
    print(f"verify-release: {message}", file=sys.stderr)
    sys.exit(2)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")


def parse(data):
    try:
        return pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return None


def inspect(path):
    data = read(path)
    pe = parse(data)
    if pe is None:
        fail(f"{path} is not a Windows program (no valid PE headers)")
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    table = directory[CERTIFICATE_TABLE] if len(directory) > CERTIFICATE_TABLE else None
    if table is None or table.Size == 0:
        fail(f"{path} carries no signature")
    if table.VirtualAddress < pe.OPTIONAL_HEADER.SizeOfHeaders or table.VirtualAddress + table.Size > len(data):
        fail(f"{path}: its certificate table lies outside the file")


def fields(structure):
    """(offset in the file, size, name) of each field of a pefile structure."""
    offsets = sorted((offset, names) for names, offset in
                     ((name, structure.get_field_relative_offset(name)) for name in
                      (group[0] for group in structure.__keys__)))
    ends = [offset for offset, _ in offsets[1:]] + [structure.sizeof()]
    start = structure.get_file_offset()
    return [(start + offset, end - offset, name) for (offset, name), end in zip(offsets, ends)]


def section_name(section):
    return section.Name.rstrip(b"\0").decode("latin-1")


def where(pe, offset, length):
    """Which header field or section holds OFFSET in an image of LENGTH bytes."""
    if offset >= length:
        return f"past the end of the rebuilt image ({length} bytes)"
    structures = [("DOS header", pe.DOS_HEADER), ("PE signature", pe.NT_HEADERS),
                  ("file header", pe.FILE_HEADER), ("optional header", pe.OPTIONAL_HEADER)]
    structures += [(f"data directory entry {entry.name}", entry) for entry in pe.OPTIONAL_HEADER.DATA_DIRECTORY]
    structures += [(f"section table entry {section_name(section)}", section) for section in pe.sections]
    for label, structure in structures:
        for start, size, name in fields(structure):
            if start <= offset < start + size:
                return f"{label}, field {name}" + (f" (byte {offset - start} of {size})" if size > 1 else "")
    if offset < pe.DOS_HEADER.e_lfanew:
        return "DOS stub"
    if offset < pe.OPTIONAL_HEADER.SizeOfHeaders:
        return "headers, after the section table"
    section = pe.get_section_by_offset(offset)
    if section is not None:
        return f"section {section_name(section)}, byte {offset - section.PointerToRawData:#x} of its raw data"
    return "after the last section (appended data)"


def first_difference(a, b):
    n = min(len(a), len(b))
    step = 1 << 16
    for chunk in range(0, n, step):
        end = min(chunk + step, n)
        if a[chunk:end] != b[chunk:end]:
            return next(i for i in range(chunk, end) if a[i] != b[i])
    return n


def compare(rebuilt_path, stripped_path):
    rebuilt, stripped = read(rebuilt_path), read(stripped_path)
    pe = parse(rebuilt)
    if pe is None:
        fail(f"the rebuilt image {rebuilt_path} is not a PE file")
    field = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    ours = pe.OPTIONAL_HEADER.CheckSum
    theirs = int.from_bytes(stripped[field:field + 4], "little")

    # Every byte but the checksum first: the checksum follows from them, and
    # where they differ it differs too.
    a, b = bytearray(rebuilt), bytearray(stripped)
    if len(b) >= field + 4:
        a[field:field + 4] = b[field:field + 4] = bytes(4)
    if a == b:
        release = parse(stripped)
        if ours == theirs:
            print("same")
            return 0
        if ours == 0 and release is not None and theirs == release.generate_checksum():
            print(f"checksum: the build leaves it 0; the release's {theirs:#010x} is the checksum of its other bytes")
            print("same")
            return 0
        print(f"differs: first at offset {field:#x} ({field}), {where(pe, field, len(rebuilt))}")
        print(f"  rebuilt {ours:#010x}, release {theirs:#010x}; every other byte is the same")
        return 1

    offset = first_difference(a, b)
    common = min(len(a), len(b))
    ends = ", where the release without its signature ends" if offset == len(b) else ""
    print(f"differs: first at offset {offset:#x} ({offset}), {where(pe, offset, len(rebuilt))}{ends}")
    if offset < common:
        count = sum(x != y for x, y in zip(a, b))
        print(f"  rebuilt {a[offset]:#04x}, release {b[offset]:#04x}; "
              f"{count} byte(s) differ in the first {common}, the checksum aside")
    if ours != theirs:
        print(f"  checksum: rebuilt {ours:#010x}, release {theirs:#010x}")
    if len(a) != len(b):
        print(f"  lengths: rebuilt {len(a)} bytes, release without its signature {len(b)}")
    return 1


if __name__ == "__main__":
    # Exit status 1 means "differs": nothing else may end with it.
    try:
        if sys.argv[1] == "inspect":
            inspect(sys.argv[2])
        else:
            sys.exit(compare(sys.argv[2], sys.argv[3]))
    except Exception as e:
        fail(f"cannot read {sys.argv[2]} as a PE file: {e!r}")
EOF
pe_tool() { /usr/bin/python3 -c "$pe_tool" "$@"; }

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
