#!/usr/bin/env python3
"""The PE side of verify-release.sh.

    compare_release.py inspect SIGNED
        exit 2 with a message unless SIGNED is a PE file carrying a
        certificate table that lies inside it.
    compare_release.py compare REBUILT RELEASE
        prints "same" (exit 0) when RELEASE, a release without its signature,
        is the image REBUILT, else "differs" and where (exit 1).

Exit status 1 means "differs" and nothing else: every other failure is 2.

Taking the signature off writes the checksum of what is left into the
optional header's CheckSum, so the signed file's own value is never seen.
GNU ld writes the right checksum, so a GCC build comes back to the byte. lld
leaves the field 0, which nothing can bring back: for that field alone, a 0
in the rebuilt image matches a CheckSum in the release that is exactly the
checksum of its other bytes. Any other value is a difference. Those other
bytes are compared first: where they differ, the checksum differs too, and
the first of them is the difference to report.
"""

import sys

import pefile

CERTIFICATE_TABLE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
USAGE = "usage: compare_release.py inspect SIGNED | compare REBUILT RELEASE"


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
    return 0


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


def compare(rebuilt_path, release_path):
    rebuilt, release = read(rebuilt_path), read(release_path)
    pe = parse(rebuilt)
    if pe is None:
        fail(f"the rebuilt image {rebuilt_path} is not a PE file")
    field = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    ours = pe.OPTIONAL_HEADER.CheckSum
    theirs = int.from_bytes(release[field:field + 4], "little")

    a, b = bytearray(rebuilt), bytearray(release)
    if len(b) >= field + 4:
        a[field:field + 4] = b[field:field + 4] = bytes(4)
    if a == b:
        if ours == theirs:
            print("same")
            return 0
        if ours == 0 and theirs == parse(release).generate_checksum():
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


def main(arguments):
    commands = {("inspect", 1): inspect, ("compare", 2): compare}
    command = commands.get((arguments[0], len(arguments) - 1)) if arguments else None
    if command is None:
        fail(USAGE)
    try:
        return command(*arguments[1:])
    except Exception as e:
        fail(f"cannot read {arguments[1]} as a PE file: {e!r}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
