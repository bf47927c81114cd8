#!/usr/bin/env python3
"""Lays out a medium, checks it, and can write it as an ISO 9660 image.

    make_medium.py --setup DIR --out DIR [--launcher FILE] [--launcher-name NAME]
                   [--label TEXT] [--iso FILE]

The medium's root gets the launcher under NAME (START.EXE unless told; the
launcher is build/win32/start.exe of this checkout unless --launcher names
another), DIR copied as SETUP32 (it must hold setup.exe), and an autorun.inf
whose open= and icon= name the launcher, with label= when --label is given.
--out must be a folder that is empty or does not exist yet: nothing in it is
ever overwritten. Then the check (check_medium.py) runs on the medium and its
report is printed; the exit status is the check's (0: no error, 1: errors),
or 2 when the call is wrong or nothing could be laid out.

With --iso, the medium is also written as an ISO 9660 image with Joliet
names, which keep their letter case, and Rock Ridge names (xorriso), and the
image's Joliet listing is printed. The volume ID is --label in ISO 9660's
characters (upper case letters, digits, underscore; at most 32), or MEDIUM.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_medium  # noqa: E402

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
BUILT_LAUNCHER = REPOSITORY / "build" / "win32" / "start.exe"
DEFAULT_NAME = "START.EXE"
DEFAULT_VOLUME_ID = "MEDIUM"
# Characters that no Windows file name may hold.
FORBIDDEN = set('<>:"/\\|?*') | {chr(code) for code in range(32)}


class Refused(Exception):
    pass


def autorun_text(name, label):
    """autorun.inf as Windows reads it: CRLF lines, ANSI when it can be,
    else UTF-16 with a byte order mark."""
    program = f'"{name}"' if " " in name else name
    lines = ["[autorun]", f"open={program}", f"icon={name}"]
    if label:
        lines.append(f"label={label}")
    text = "".join(line + "\r\n" for line in lines)
    return text.encode("ascii") if text.isascii() else "\ufeff".encode("utf-16-le") + text.encode("utf-16-le")


def volume_id(label):
    if not label:
        return DEFAULT_VOLUME_ID
    cleaned = re.sub(r"[^A-Z0-9_]", "_", label.upper())[:32]
    return cleaned or DEFAULT_VOLUME_ID


def inside(path, folder):
    path, folder = path.resolve(), folder.resolve()
    return path == folder or folder in path.parents


def validate(options):
    setup = pathlib.Path(options.setup)
    out = pathlib.Path(options.out)
    launcher = pathlib.Path(options.launcher) if options.launcher else BUILT_LAUNCHER
    name = options.launcher_name

    if not setup.is_dir():
        raise Refused(f"--setup {setup}: not a folder")
    try:
        names = [entry.name for entry in os.scandir(setup)]
    except OSError as error:
        raise Refused(f"--setup {setup}: cannot be read ({error.strerror})") from None
    if not any(entry.lower() == check_medium.SETUP_NAME for entry in names):
        raise Refused(f"--setup {setup}: holds no {check_medium.SETUP_NAME}")
    if not launcher.is_file():
        if options.launcher:
            raise Refused(f"--launcher {launcher}: no such file")
        raise Refused(f"the launcher is not built: {launcher} does not exist. Build it with "
                      "`cmake --preset win32 && cmake --build --preset win32`, or name one with --launcher")
    if not name or name in (".", "..") or set(name) & FORBIDDEN or name != name.strip() or name.endswith("."):
        raise Refused(f"--launcher-name {name!r}: not a Windows file name")
    if name.lower() in ("autorun.inf", check_medium.SETUP_FOLDER.lower()):
        raise Refused(f"--launcher-name {name!r}: that name is taken on the medium")
    if options.label is not None and (set(options.label) & {"\r", "\n"} or not options.label.strip()):
        raise Refused("--label: one line of text")
    if out.exists():
        if not out.is_dir():
            raise Refused(f"--out {out}: not a folder")
        if any(out.iterdir()):
            raise Refused(f"--out {out}: not empty; a medium is laid out only in an empty or new folder, "
                          "so nothing in it is lost")
    if inside(out, setup):
        raise Refused(f"--out {out}: inside --setup {setup}")
    if options.iso:
        iso = pathlib.Path(options.iso)
        if inside(iso, out) or inside(iso, setup):
            raise Refused(f"--iso {iso}: inside the medium or the setup folder, so it would hold itself")
        if iso.exists():
            raise Refused(f"--iso {iso}: exists already; nothing is overwritten")
        if shutil.which("xorriso") is None:
            raise Refused("--iso needs xorriso (Debian's package xorriso)")
    return setup, out, launcher, name


def lay_out(setup, out, launcher, name, label):
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(launcher, out / name)
    shutil.copytree(setup, out / check_medium.SETUP_FOLDER, symlinks=False)
    (out / "autorun.inf").write_bytes(autorun_text(name, label))


def write_iso(out, iso, label):
    command = ["xorriso", "-as", "mkisofs", "-quiet", "-o", str(iso),
               "-J", "-joliet-long", "-r", "-V", volume_id(label), str(out)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise Refused(f"xorriso failed: {result.stderr.strip()}")
    # The Joliet tree, the names Windows shows.
    listing = subprocess.run(["xorriso", "-read_fs", "norock", "-indev", str(iso),
                              "-find", "/", "-exec", "lsdl", "--"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if listing.returncode != 0:
        raise Refused(f"xorriso could not list {iso}: {listing.stderr.strip()}")
    return listing.stdout


def main(argv=None):
    parser = argparse.ArgumentParser(description="Lays out a medium, checks it, and can write it as an ISO image.")
    parser.add_argument("--setup", required=True, help="the folder to copy as SETUP32 (it holds setup.exe)")
    parser.add_argument("--out", required=True, help="the medium's root: an empty or new folder")
    parser.add_argument("--launcher", help=f"the launcher image (default: {BUILT_LAUNCHER})")
    parser.add_argument("--launcher-name", default=DEFAULT_NAME, help=f"its name on the medium (default {DEFAULT_NAME})")
    parser.add_argument("--label", help="the medium's label, in autorun.inf and as the ISO's volume ID")
    parser.add_argument("--iso", help="also write the medium as this ISO 9660 image, with Joliet names")
    options = parser.parse_args(argv)
    # A file name in the setup folder need not be text in any encoding.
    sys.stdout.reconfigure(errors="backslashreplace")
    try:
        setup, out, launcher, name = validate(options)
        lay_out(setup, out, launcher, name, options.label)
        print(f"laid out {out}: {name} (from {launcher}), {check_medium.SETUP_FOLDER}\\ "
              f"(from {setup}), autorun.inf")
        result = check_medium.check(str(out))
        print(result.report())
        if options.iso:
            listing = write_iso(out, pathlib.Path(options.iso), options.label)
            print(f"\nwrote {options.iso}, volume ID {volume_id(options.label)}; its Joliet names:")
            print(listing.rstrip("\n"))
    except Refused as error:
        print(f"make_medium.py: {error}", file=sys.stderr)
        return 2
    except (OSError, check_medium.Unreadable) as error:
        print(f"make_medium.py: {error}", file=sys.stderr)
        return 2
    return result.exit_status()


if __name__ == "__main__":
    sys.exit(main())
