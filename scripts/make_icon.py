#!/usr/bin/env python3
"""Writes the launcher's icon from its pixel map.

The map is 32 lines of 32 characters: a hexadecimal digit is an index into
the standard 16-colour palette, '.' is a transparent pixel. The icon holds
one image, 32 by 32 at 4 bits per pixel, with its transparency mask.

    make_icon.py MAP ICO            write the .ico
    make_icon.py MAP ICO --check    fail unless ICO is what MAP makes
    make_icon.py MAP ICO --png PNG  also write an enlarged picture of it
"""

import argparse
import struct
import sys
import zlib

SIZE = 32
TRANSPARENT = "."

# Black, the dark colours, light grey, dark grey, the bright colours, white.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]


def read_map(path):
    rows = [line.rstrip("\n") for line in open(path, encoding="ascii")]
    rows = [row for row in rows if row and not row.startswith("#")]
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        raise SystemExit(f"{path}: want {SIZE} rows of {SIZE} pixels")
    for row in rows:
        for pixel in row:
            if pixel != TRANSPARENT and pixel not in "0123456789abcdef":
                raise SystemExit(f"{path}: unknown pixel {pixel!r}")
    return rows


def icon_bytes(rows):
    # Bitmap rows run bottom-up; the height counts colour and mask rows.
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        indices = [0 if p == TRANSPARENT else int(p, 16) for p in row]
        for left, right in zip(indices[0::2], indices[1::2]):
            colour.append(left << 4 | right)
        bits = 0
        for pixel in row:
            bits = bits << 1 | (pixel == TRANSPARENT)
        mask += bits.to_bytes(SIZE // 8, "big")
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    image = header + palette + bytes(colour) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def png_bytes(rows, scale):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = bytearray()
    for row in rows:
        line = bytearray()
        for pixel in row:
            rgba = (0, 0, 0, 0) if pixel == TRANSPARENT else PALETTE[int(pixel, 16)] + (255,)
            line += bytes(rgba) * scale
        for _ in range(scale):
            raw += b"\0" + line
    side = SIZE * scale
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("map")
    parser.add_argument("ico")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--png")
    parser.add_argument("--scale", type=int, default=8)
    options = parser.parse_args()

    rows = read_map(options.map)
    icon = icon_bytes(rows)
    if options.check:
        with open(options.ico, "rb") as file:
            if file.read() != icon:
                print(f"{options.ico} is not what {options.map} makes: run scripts/make_icon.py")
                return 1
        print(f"{options.ico} matches {options.map}")
        return 0
    with open(options.ico, "wb") as file:
        file.write(icon)
    if options.png:
        with open(options.png, "wb") as file:
            file.write(png_bytes(rows, options.scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
