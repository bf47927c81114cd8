#!/usr/bin/env python3
"""Lays out a medium, checks it, and can write it as an ISO 9660 image.

    make_medium.py --setup DIR --out DIR [--launcher FILE] [--launcher-name NAME]
                   [--label TEXT] [--iso FILE]

The medium's root gets the launcher under NAME (START.EXE unless told; the
launcher is build/win32/start.exe of this checkout unless --launcher names
another), DIR copied as SETUP32 (it must hold setup.exe), and an autorun.inf
whose open= and icon= name the launcher, with label= when --label is given.
NAME is a plain Windows file name ending in .exe, not a device name (CON,
NUL, COM1 ...). DIR may hold plain folders and files only, no symbolic link
or special file, at most 100,000 of them and 128 GiB in all.

Everything is checked before anything is written. The medium is laid out in
a new folder beside --out and renamed into place when it is complete, so a
failure leaves nothing behind. --out must be a folder that is empty or does
not exist yet (in a folder that does): nothing in it is ever overwritten.
Then the check (check_medium.py) runs on the medium and its report is
printed; the exit status is the check's (0: no error, 1: errors), or 2 when
the call is wrong or nothing could be laid out.

With --iso, the medium is also written as an ISO 9660 image with Joliet
names, which keep their letter case, up to 103 characters (longer ones are
refused), and Rock Ridge names (xorriso), and the image's Joliet listing is
printed. The volume ID is --label in ISO 9660's characters (upper case
letters, digits, underscore; at most 32), or MEDIUM. An existing --iso file
is refused, not overwritten.
"""

import argparse
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_medium  # noqa: E402

REPOSITORY = pathlib.Path(__file__).resolve().parents[1]
BUILT_LAUNCHER = REPOSITORY / "build" / "win32" / "start.exe"
DEFAULT_NAME = "START.EXE"
DEFAULT_VOLUME_ID = "MEDIUM"
# Characters that no Windows file name may hold.
FORBIDDEN = set('<>:"/\\|?*') | {chr(code) for code in range(32)}
# Names that Windows takes for devices, with any extension, in any letter
# case; it counts the superscript digits as digits too.
DEVICES = {"CON", "PRN", "AUX", "NUL"} | {port + digit for port in ("COM", "LPT") for digit in "0123456789¹²³"}
MAX_SETUP_ENTRIES = 100_000
MAX_SETUP_BYTES = 128 << 30  # more than any disc holds
JOLIET_LONGEST = 103  # characters of a name that Joliet keeps whole (-joliet-long)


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


def is_text(value):
    """Whether VALUE is text, not bytes that no encoding decoded."""
    try:
        value.encode("utf-16-le")
    except UnicodeEncodeError:
        return False
    return True


def joliet_length(name):
    return len(name.encode("utf-16-le")) // 2


def launcher_name_problem(name):
    """Why NAME cannot be the launcher's file name on a medium, or None."""
    if len(name) <= 4 or not name.lower().endswith(".exe"):
        return "not a program's name: it must be NAME.EXE"
    if set(name) & FORBIDDEN or not is_text(name):
        return 'has characters that Windows forbids in file names (< > : " / \\ | ? * or control characters)'
    if name != name.strip():
        return "begins or ends with a space"
    device = name.split(".", 1)[0].rstrip(" ").upper()
    if device in DEVICES:
        return f"{device} is a device name on Windows, not a file name, whatever the extension"
    return None


def launcher_problem(launcher):
    """Why LAUNCHER cannot be copied as the launcher, or None."""
    mode, kind = check_medium.kind_of(launcher)
    if mode is None:
        return kind
    return None if stat.S_ISREG(mode) else f"{kind}, not a file"


def setup_tree(setup):
    """(folders, files) below SETUP as relative paths, parents before what
    they hold. Raises Refused for a symbolic link, a special file or a tree
    too big, before anything is written."""
    folders, files, total = [], [], 0
    pending = [pathlib.Path()]
    while pending:
        relative = pending.pop()
        try:
            with os.scandir(setup / relative) as scan:
                entries = sorted(scan, key=lambda entry: entry.name)
            for entry in entries:
                path = relative / entry.name
                info = entry.stat(follow_symlinks=False)
                mode = info.st_mode
                if stat.S_ISLNK(mode):
                    raise Refused(f"--setup {setup}: {path} is a symbolic link; a medium holds plain folders "
                                  "and files only, so put what it points to there instead")
                if stat.S_ISDIR(mode):
                    folders.append(path)
                    pending.append(path)
                elif stat.S_ISREG(mode):
                    files.append(path)
                    total += info.st_size
                else:
                    kind = check_medium.kind_of(setup / path)[1]
                    raise Refused(f"--setup {setup}: {path} {kind}; a medium holds plain folders and files only")
        except OSError as error:
            raise Refused(f"--setup {setup}: {relative} cannot be read ({error.strerror})") from None
        if len(folders) + len(files) > MAX_SETUP_ENTRIES or total > MAX_SETUP_BYTES:
            raise Refused(f"--setup {setup}: more than {MAX_SETUP_ENTRIES:,} files and folders or "
                          f"{MAX_SETUP_BYTES >> 30} GiB, more than a medium holds")
    return folders, files


def validate(options):
    """Everything the layout needs, checked: raises Refused."""
    setup = pathlib.Path(options.setup)
    out = pathlib.Path(options.out)
    launcher = pathlib.Path(options.launcher) if options.launcher else BUILT_LAUNCHER
    name = options.launcher_name

    if not setup.is_dir():
        raise Refused(f"--setup {setup}: not a folder")
    folders, files = setup_tree(setup)
    if not any(len(path.parts) == 1 and path.name.lower() == check_medium.SETUP_NAME for path in files):
        raise Refused(f"--setup {setup}: holds no {check_medium.SETUP_NAME} file")
    problem = launcher_problem(launcher)
    if problem and not options.launcher:
        raise Refused(f"the launcher is not built: {launcher} {problem}. Build it with "
                      "`cmake --preset win32 && cmake --build --preset win32`, or name one with --launcher")
    if problem:
        raise Refused(f"--launcher {launcher}: {problem}")
    problem = launcher_name_problem(name)
    if problem:
        raise Refused(f"--launcher-name {name!r}: {problem}")
    if options.label is not None and (set(options.label) & {"\r", "\n"} or not options.label.strip()
                                      or not is_text(options.label)):
        raise Refused("--label: one line of text")
    if out.is_symlink():
        raise Refused(f"--out {out}: a symbolic link; name the folder itself")
    if out.exists() and not out.is_dir():
        raise Refused(f"--out {out}: not a folder")
    if out.exists() and any(out.iterdir()):
        raise Refused(f"--out {out}: not empty; a medium is laid out only in an empty or new folder, "
                      "so nothing in it is lost")
    if not out.resolve().parent.is_dir():
        raise Refused(f"--out {out}: the folder it would be made in does not exist")
    if inside(out, setup):
        raise Refused(f"--out {out}: inside --setup {setup}")
    if options.iso:
        iso = pathlib.Path(options.iso)
        if inside(iso, out) or inside(iso, setup):
            raise Refused(f"--iso {iso}: inside the medium or the setup folder, so it would hold itself")
        if os.path.lexists(iso):
            raise Refused(f"--iso {iso}: exists already; nothing is overwritten")
        if not iso.resolve().parent.is_dir():
            raise Refused(f"--iso {iso}: the folder it would be written in does not exist")
        if shutil.which("xorriso") is None:
            raise Refused("--iso needs xorriso (Debian's package xorriso)")
        long = [str(path) for path in files + folders if joliet_length(path.name) > JOLIET_LONGEST]
        if long:
            raise Refused(f"--iso: {long[0]} has a name longer than the {JOLIET_LONGEST} characters that "
                          "Joliet keeps; shorten it")
    return setup, (folders, files), out, launcher, name


def fill(root, setup, tree, launcher, name, label):
    """Lays out the medium in the new folder ROOT."""
    shutil.copyfile(launcher, root / name)
    target = root / check_medium.SETUP_FOLDER
    target.mkdir()
    folders, files = tree
    for folder in folders:
        (target / folder).mkdir()
    for file in files:
        shutil.copy2(setup / file, target / file)
    (root / "autorun.inf").write_bytes(autorun_text(name, label))


def write_iso(root, iso, label):
    """Writes ROOT as the image ISO, a new file; returns its Joliet listing."""
    command = ["xorriso", "-as", "mkisofs", "-quiet", "-o", str(iso),
               "-J", "-joliet-long", "-r", "-V", volume_id(label), str(root)]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise Refused(f"xorriso failed (exit status {result.returncode}): {result.stderr.strip()}")
    # The Joliet tree, the names Windows shows.
    listing = subprocess.run(["xorriso", "-read_fs", "norock", "-indev", str(iso),
                              "-find", "/", "-exec", "lsdl", "--"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    if listing.returncode != 0:
        raise Refused(f"xorriso could not list {iso}: {listing.stderr.strip()}")
    return listing.stdout


def remove(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)


def make(setup, tree, out, launcher, name, label, iso):
    """Lays out the medium beside OUT and renames it into place, writing ISO
    first when asked; returns the ISO's listing. On any failure, removes
    what it made."""
    target = out.resolve()
    if target.exists():
        mode = stat.S_IMODE(target.stat().st_mode)
    else:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o777 & ~umask
    made = []
    try:
        staging = pathlib.Path(tempfile.mkdtemp(prefix=f".{target.name}.", suffix=".partial", dir=target.parent))
        made.append(staging)
        fill(staging, setup, tree, launcher, name, label)
        staging.chmod(mode)
        listing = None
        if iso:
            # Made here, so a file that appeared since is never overwritten.
            os.close(os.open(iso, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            made.append(iso)
            listing = write_iso(staging, iso, label)
        # Onto an empty folder, or where there was none: rename() refuses
        # anything else.
        os.rename(staging, target)
        return listing
    except BaseException:
        for path in reversed(made):
            remove(path)
        raise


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
    sys.stderr.reconfigure(errors="backslashreplace")
    try:
        setup, tree, out, launcher, name = validate(options)
        iso = pathlib.Path(options.iso) if options.iso else None
        listing = make(setup, tree, out, launcher, name, options.label, iso)
        print(f"laid out {out}: {name} (from {launcher}), {check_medium.SETUP_FOLDER}\\ "
              f"(from {setup}), autorun.inf")
        result = check_medium.check(str(out))
        print(result.report())
        if iso:
            print(f"\nwrote {iso}, volume ID {volume_id(options.label)}; its Joliet names:")
            print(listing.rstrip("\n"))
    except (Refused, check_medium.Unreadable, OSError, subprocess.SubprocessError) as error:
        print(f"make_medium.py: {error}", file=sys.stderr)
        return 2
    return result.exit_status()


if __name__ == "__main__":
    sys.exit(main())
