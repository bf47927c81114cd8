#!/usr/bin/python3
"""Prints the launcher image's size and sections beside the same launcher
code linked with the toolchain's default run-time.

    bench-size.py [PRESET ...]     (default: win32)

Each preset must be configured already (cmake --preset PRESET)."""

import pathlib
import subprocess
import sys

import pefile

ROOT = pathlib.Path(__file__).resolve().parent.parent


def describe(path):
    pe = pefile.PE(str(path))
    sections = []
    for s in pe.sections:
        flags = ("R" if s.IMAGE_SCN_MEM_READ else "-") + ("W" if s.IMAGE_SCN_MEM_WRITE else "-") \
            + ("X" if s.IMAGE_SCN_MEM_EXECUTE else "-")
        name = s.Name.rstrip(b"\0").decode()
        sections.append(f"{name} {s.SizeOfRawData} ({s.Misc_VirtualSize} used, {flags})")
    dlls = [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    return path.stat().st_size, pe.OPTIONAL_HEADER.SizeOfHeaders, sections, dlls


def main(presets):
    print(f"{'image':<44} {'bytes':>6}  headers, sections (file bytes), imports")
    for preset in presets:
        build = ROOT / "build" / preset
        subprocess.run(["cmake", "--build", str(build), "--target", "start", "start_default_runtime"],
                       check=True, stdout=subprocess.DEVNULL)
        for image in (build / "start.exe", build / "bench" / "start_default_runtime.exe"):
            size, headers, sections, dlls = describe(image)
            print(f"{str(image.relative_to(ROOT)):<44} {size:>6}  headers {headers}")
            for section in sections:
                print(f"{'':<52}{section}")
            print(f"{'':<52}imports {', '.join(dlls)}")


if __name__ == "__main__":
    main(sys.argv[1:] or ["win32"])
