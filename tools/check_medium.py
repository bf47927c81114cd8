#!/usr/bin/env python3
"""Tells a publisher, before release, whether a medium's setup program will start.

    check_medium.py [--json] PATH

PATH is a medium's root folder, or the launcher file at its root. The check
reads and never writes.

Which files are the launcher: PATH itself when it names a file. For a folder,
the file at its root that autorun.inf names in open= (or shellexecute=), when
there is one; otherwise every .exe at the root, in any letter case, each
checked in turn (the first 100 by name; a finding says when there are more).
The setup program is SETUP32\\setup.exe at the root, looked up without regard
to letter case, so that a name in another case is reported rather than
missed. Names are looked up by reading the whole folder and keeping only the
entries asked for, so a big folder misses none. The elevation findings of
setup.exe are errors, or warnings only when every launcher is one that
Windows elevates itself (by installer detection or its manifest).

Each program is read with pefile (headers and sections only); the resource
directory, the manifest (RT_MANIFEST 1) and the version record (RT_VERSION)
are then read here as the loader maps them (a section's bytes beyond its
data in the file are zeros), and the certificate table, every read bounded:
the file is mapped, not loaded, and must be under 4 GiB; the resource walk
visits each directory once, three levels deep, at most 4,096 entries a
directory; a manifest over 64 KiB is reported, not read, and one within the
bound is parsed with defusedxml, which refuses any entity declaration (so no
entity is ever expanded); a version record is at most 64 KiB, as its 16-bit
length allows; autorun.inf is read up to 64 KiB. Nothing that is not a
regular file is opened. Whatever a file holds, it gives a finding, not a
traceback. A signature is only looked for, not verified: osslsigncode or
signtool verify it.

Each finding has a stable code, a severity (error: the setup program will not
start on a Windows the medium promises, or in the usual way of opening it;
warning: it starts, with a caveat; note) and a message.

Exit status: 0 when there is no error, 1 when there is at least one, 2 when
PATH cannot be read or the call is wrong. --json prints one object:
{"launcher": [program, ...], "setup": program or null, "findings": [{"code",
"severity", "message"}, ...]}, where a program is an object that tells what
the check read of it.
"""

import argparse
import codecs
import errno
import heapq
import json
import mmap
import os
import stat
import struct
import sys
import textwrap

import defusedxml.ElementTree
import pefile

MAX_PROGRAM_BYTES = 0xFFFFFFFF
MAX_RESOURCE_ENTRIES = 4096
MAX_MANIFEST_BYTES = 64 * 1024
MAX_VERSION_BLOCKS = 1024
MAX_AUTORUN_BYTES = 64 * 1024
MAX_LAUNCHERS = 100

RT_VERSION = 16
RT_MANIFEST = 24
PROCESS_MANIFEST_ID = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_SECURITY = 4
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 2

I386 = 0x014C
# Machine type: (name, bits, where it runs if not on x86 or x64 Windows).
MACHINES = {
    I386: ("Intel 386", 32, None),
    0x8664: ("x64 (AMD64)", 64, None),
    0xAA64: ("ARM64", 64, "only on Windows 10 and 11 for ARM64 processors"),
    0x0200: ("Itanium (IA-64)", 64, "only on the Itanium editions of Windows (XP, Server 2003 to 2008 R2)"),
    0x01C4: ("ARM (Thumb-2)", 32, "only on Windows for 32-bit ARM processors (Windows RT, Windows 10 on ARM)"),
    0x01C0: ("ARM", 32, "only on Windows CE"),
}
PE32, PE32_PLUS = 0x10B, 0x20B
SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE = 2, 3
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
PAGE_SIZE = 0x1000

# The oldest Windows of each version number a program can declare.
WINDOWS_VERSIONS = [
    ((4, 0), "Windows 95/NT 4.0"),
    ((4, 10), "Windows 98"),
    ((4, 90), "Windows Me"),
    ((5, 0), "Windows 2000"),
    ((5, 1), "Windows XP"),
    ((5, 2), "Windows Server 2003/XP x64"),
    ((6, 0), "Windows Vista"),
    ((6, 1), "Windows 7"),
    ((6, 2), "Windows 8"),
    ((6, 3), "Windows 8.1"),
    ((10, 0), "Windows 10"),
]
LAUNCHER_PROMISE = (4, 0)

# What Windows' installer detection looks for, in the file name and in these
# fields of the version record.
INSTALLER_KEYWORDS = ("instal", "setup", "update", "patch")
INSTALLER_FIELDS = ("CompanyName", "ProductName", "FileDescription", "OriginalFilename", "InternalName")
EXECUTION_LEVELS = ("asInvoker", "highestAvailable", "requireAdministrator")
# Windows reads the execution level at this path only: assembly in asm.v1,
# the rest in asm.v2 or asm.v3 (both forms are documented and in use). An
# element of that name anywhere else is ignored.
ASSEMBLY = "{urn:schemas-microsoft-com:asm.v1}assembly"
LEVEL_PATH = ("trustInfo", "security", "requestedPrivileges", "requestedExecutionLevel")
LEVEL_NAMESPACES = ("urn:schemas-microsoft-com:asm.v2", "urn:schemas-microsoft-com:asm.v3")

SETUP_FOLDER, SETUP_NAME = "SETUP32", "setup.exe"
SETUP_PATH = SETUP_FOLDER + "\\" + SETUP_NAME

SEVERITY_ORDER = {"error": 0, "warning": 1, "note": 2}

REMEDIES = (
    "Remedies: give setup.exe a manifest with requestedExecutionLevel asInvoker and let it "
    "elevate itself when it must; or name the launcher so that Windows elevates it (SETUP.EXE, "
    "INSTALL.EXE: opened from Explorer, AutoPlay or a command prompt it then asks for rights, but "
    "a program that is not elevated can no longer start it directly); or tell users to open the "
    "launcher with \"Run as administrator\"."
)

# What happens to a launcher that Windows elevates, however it is started.
ELEVATED_LAUNCHER = (
    "Opened from Explorer, AutoPlay or a command prompt (which start it through ShellExecute), it "
    "raises a User Account Control prompt for administrator rights, and {setup}, which it starts, "
    "runs with them. Started directly (CreateProcess) by a program that is not elevated, as many "
    "installers and deployment tools do, the launcher itself does not start: that start fails with "
    "error 740 (ERROR_ELEVATION_REQUIRED)."
)


def still_fails(by_detection, for_whom=""):
    """What fails even though the launcher elevates: BY_DETECTION when some
    launcher is elevated only by installer detection, which a policy can
    turn off."""
    text = ("Here Windows elevates the launcher itself when it is opened from Explorer, AutoPlay or a "
            "command prompt (see launcher-elevates), and setup.exe then starts elevated with it. What "
            "still fails: started directly (CreateProcess) by a program that is not elevated, the "
            "launcher itself does not start (error 740), so neither does setup.exe.")
    if by_detection:
        text += (" Where an enterprise policy turns installer detection off, the launcher starts "
                 f"unelevated and its start of setup.exe fails{for_whom} with error 740, silently.")
    return text


def joined(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


class Unreadable(Exception):
    """PATH itself cannot be read: exit status 2."""


class Damaged(Exception):
    """A structure in a file cannot be read as it claims to be."""


class Absent(Damaged):
    """A structure lies where the loader maps zeros: past a section's data
    in the file."""


def windows_name(version):
    """The oldest Windows that has VERSION (major, minor)."""
    for number, name in WINDOWS_VERSIONS:
        if number >= version:
            return name
    return f"a Windows newer than 10 (version {version[0]}.{version[1]})"


def installer_keywords(text):
    lowered = text.lower()
    return [keyword for keyword in INSTALLER_KEYWORDS if keyword in lowered]


def is_dir(entry):
    try:
        return entry.is_dir()
    except OSError:
        return False


def named_entries(folder, name):
    """The entries of FOLDER called NAME in any letter case, the exact name
    first. The whole folder is read and only these kept, so none is missed
    in a big one; raises OSError."""
    wanted = name.lower()
    with os.scandir(folder) as scan:
        found = [entry for entry in scan if entry.name.lower() == wanted]
    return sorted(found, key=lambda entry: (entry.name != name, entry.name))


def programs_at(folder):
    """(the first MAX_LAUNCHERS entries of FOLDER, by name, that end in .exe
    and are not folders; how many there are); raises OSError."""
    count = 0

    def programs(scan):
        nonlocal count
        for entry in scan:
            if entry.name.lower().endswith(".exe") and not is_dir(entry):
                count += 1
                yield entry

    with os.scandir(folder) as scan:
        first = heapq.nsmallest(MAX_LAUNCHERS, programs(scan), key=lambda entry: entry.name)
    return first, count


def kind_of(path):
    """(mode, what PATH is, as "is a ..."), following symbolic links; mode
    is None when PATH cannot be followed or read."""
    try:
        mode = os.stat(path).st_mode
    except OSError as error:
        if error.errno == errno.ELOOP:
            return None, "is a symbolic link that loops back on itself"
        if error.errno == errno.ENOENT:
            return None, ("is a symbolic link to nothing (its target does not exist)" if os.path.islink(path)
                          else "does not exist")
        return None, f"cannot be read ({error.strerror})"
    kinds = [(stat.S_ISREG, "a file"), (stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a named pipe (FIFO)"),
             (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device")]
    return mode, "is " + next((kind for test, kind in kinds if test(mode)), "not a regular file")


class NotAFile(Exception):
    """What a path is, when it is no regular file that can be read."""


def open_regular(path):
    """The regular file PATH, open for reading in binary; raises NotAFile.
    Nothing else is opened: a pipe would wait and a device could act."""
    mode, kind = kind_of(path)
    if mode is None:
        raise NotAFile(kind)
    if not stat.S_ISREG(mode):
        raise NotAFile(f"{kind}, not a file")
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    except OSError as error:
        raise NotAFile(f"cannot be read ({error.strerror})") from None
    if not stat.S_ISREG(os.fstat(descriptor).st_mode):  # replaced since it was looked at
        os.close(descriptor)
        raise NotAFile("is not a file")
    return os.fdopen(descriptor, "rb")


def find_relative(root, relative):
    """The path of RELATIVE (backslashes or slashes) below ROOT, each part
    matched without regard to letter case, or None."""
    folder = root
    parts = [part for part in relative.replace("/", "\\").split("\\") if part not in ("", ".")]
    if not parts or ".." in parts:
        return None
    for part in parts:
        try:
            matches = named_entries(folder, part)
        except OSError:
            return None
        if not matches:
            return None
        folder = matches[0].path
    return folder


class Program:
    """What the check reads of one program file."""

    def __init__(self, path, shown):
        self.path = path
        self.shown = shown
        self.file_name = os.path.basename(path)
        self.problem = None
        self.machine = None
        self.bits = None
        self.subsystem = None
        self.subsystem_version = None
        self.os_version = None
        self.needs = None
        self.resources_problem = None
        self.resources_zeroed = False  # the problem is only that part of them reads as zeros
        self.manifest = False
        self.manifest_problem = None
        self.manifest_too_large = None  # its size, when it is not read
        self.level = None
        self.level_misplaced = False
        self.version = {}
        self.version_problem = None
        self.signed = False
        self.signature_problem = None

    def elevation(self):
        """(kind, reasons): kind is requireAdministrator, highestAvailable,
        installer (installer detection) or None."""
        if self.level_unknown():
            return None, []
        if self.level in ("requireAdministrator", "highestAvailable"):
            return self.level, []
        if self.level is not None or self.machine != I386:
            # Any requested level turns installer detection off, and it
            # looks at 32-bit programs only.
            return None, []
        reasons = []
        words = installer_keywords(self.file_name)
        if words:
            reasons.append(f"its file name holds \"{words[0]}\"")
        for field in INSTALLER_FIELDS:
            words = installer_keywords(self.version.get(field, ""))
            if words:
                reasons.append(f"its version record's {field} holds \"{words[0]}\"")
        return ("installer", reasons) if reasons else (None, [])

    def level_unknown(self):
        return bool(self.problem or self.manifest_problem or self.manifest_too_large
                    or (self.resources_problem and not self.resources_zeroed))

    def no_level(self):
        """Why the program asks for no execution level, as "has ..."."""
        if self.level_misplaced:
            return ("has a manifest whose requestedExecutionLevel is not where Windows reads it (assembly/"
                    "trustInfo/security/requestedPrivileges, trustInfo and below in the asm.v2 or asm.v3 "
                    "namespace), so Windows ignores it")
        if self.manifest:
            return "has a manifest without requestedExecutionLevel"
        return "has no manifest"

    def as_json(self):
        result = {"path": self.shown, "program": self.problem is None}
        if self.problem:
            result["problem"] = self.problem
            return result
        kind, reasons = self.elevation()
        result.update({
            "machine": MACHINES[self.machine][0],
            "bits": self.bits,
            "subsystem": self.subsystem,
            "subsystem_version": "%d.%d" % self.subsystem_version,
            "os_version": "%d.%d" % self.os_version,
            "oldest_windows": windows_name(self.needs),
            "manifest": self.manifest,
            "execution_level": self.level,
            "execution_level_misplaced": self.level_misplaced,
            "installer_detection": reasons if kind == "installer" else [],
            "version_record": self.version,
            "signed": self.signed,
        })
        for key in ("resources_problem", "manifest_problem", "manifest_too_large", "version_problem",
                    "signature_problem"):
            if getattr(self, key):
                result[key] = getattr(self, key)
        return result

    def summary(self):
        if self.problem:
            return f"not a program: {self.problem}"
        if self.resources_problem and not self.resources_zeroed:
            manifest = "damaged resources"
        elif self.manifest_problem:
            manifest = "unreadable manifest"
        elif self.manifest_too_large:
            manifest = "manifest too large to read"
        elif self.level:
            manifest = self.level
        elif self.level_misplaced:
            manifest = "execution level misplaced (ignored)"
        elif self.manifest:
            manifest = "manifest without execution level"
        else:
            manifest = "no manifest"
        subsystem = {"gui": "GUI", "console": "console"}[self.subsystem]
        name, _, where = MACHINES[self.machine]
        machine = "" if self.machine == I386 else f" for {name}"
        return (f"{self.bits}-bit {subsystem} program{machine}, "
                f"{where or windows_name(self.needs) + ' and later'}, {manifest}, "
                f"{'signed' if self.signed else 'not signed'}")


def inspect(path, shown):
    """Reads the program at PATH (shown to the user as SHOWN)."""
    program = Program(path, shown)
    try:
        file = open_regular(path)
    except NotAFile as error:
        program.problem = str(error)
        return program
    with file:
        size = os.fstat(file.fileno()).st_size
        if size == 0:
            program.problem = "is empty"
            return program
        if size > MAX_PROGRAM_BYTES:
            program.problem = f"is {size:,} bytes, more than the 4 GiB that Windows loads a program from"
            return program
        try:
            data = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        except (OSError, ValueError) as error:
            program.problem = f"cannot be read ({getattr(error, 'strerror', None) or error})"
            return program
    try:
        read_program(program, data)
    except Damaged as error:
        program.problem = str(error)
    except Exception as error:  # pefile on input it was never meant for
        program.problem = f"is not a Windows program: its headers cannot be read ({error})"
    finally:
        data.close()
    return program


def read_program(program, data):
    size = len(data)
    if data[:2] != b"MZ":
        raise Damaged("is not a Windows program (it does not start with an executable's MZ header)")
    if size < 0x40:
        raise Damaged("is truncated: it ends inside its MS-DOS header")
    new_header = struct.unpack_from("<I", data, 0x3C)[0]
    if new_header + 24 > size:
        raise Damaged("is truncated or damaged: its Windows header lies past the end of the file")
    if data[new_header:new_header + 4] != b"PE\0\0":
        raise Damaged("is an MS-DOS program or another kind of executable, not a Windows program")
    if new_header + 24 + struct.unpack_from("<H", data, new_header + 20)[0] > size:
        raise Damaged("is truncated: it ends inside its optional header")

    pe = pefile.PE(data=data, fast_load=True)
    header, optional = pe.FILE_HEADER, getattr(pe, "OPTIONAL_HEADER", None)
    if optional is None:
        raise Damaged("is truncated or damaged: it has no optional header")
    if header.Machine not in MACHINES:
        raise Damaged(f"is for an unknown machine type 0x{header.Machine:04x}")
    name, bits, _ = MACHINES[header.Machine]
    if optional.Magic not in (PE32, PE32_PLUS) or (optional.Magic == PE32_PLUS) != (bits == 64):
        kind = {PE32: "PE32", PE32_PLUS: "PE32+"}.get(optional.Magic, "unknown")
        raise Damaged(f"has contradictory headers: a {kind} optional header for {name}")
    if header.NumberOfSections == 0:
        raise Damaged("declares no sections, which no linker makes: it is damaged or made by hand, "
                      "and Windows does not load such a file")
    if not alignments_valid(optional.SectionAlignment, optional.FileAlignment):
        raise Damaged(f"has alignments that Windows does not load (SectionAlignment "
                      f"0x{optional.SectionAlignment:x}, FileAlignment 0x{optional.FileAlignment:x})")
    if header.Characteristics & IMAGE_FILE_DLL:
        raise Damaged("is a DLL, not a program")
    if not header.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        raise Damaged("is not marked as an executable image (an object file or a damaged program)")
    if optional.Subsystem not in (SUBSYSTEM_GUI, SUBSYSTEM_CONSOLE):
        raise Damaged(f"is for subsystem {optional.Subsystem}, not a Windows GUI or console program")
    if optional.SizeOfHeaders > size:
        raise Damaged(f"is truncated: its headers end at byte {optional.SizeOfHeaders:,}, "
                      f"the file has {size:,}")
    if bits == 32 and optional.SizeOfImage > 0x80000000:
        raise Damaged(f"declares an image of {optional.SizeOfImage:,} bytes, "
                      "more than 32-bit Windows can map")
    if header.NumberOfSections != len(pe.sections):
        raise Damaged(f"is truncated or damaged: it declares {header.NumberOfSections} sections, "
                      f"{len(pe.sections)} can be read")
    for section in pe.sections:
        end = section.PointerToRawData + section.SizeOfRawData
        if section.SizeOfRawData and end > size:
            raise Damaged(f"is truncated: section {section_name(section)} ends at byte {end:,}, "
                          f"the file has {size:,}")
    if optional.AddressOfEntryPoint >= optional.SizeOfImage:
        raise Damaged("has contradictory headers: its entry point lies outside its image")

    program.machine, program.bits = header.Machine, bits
    program.subsystem = "gui" if optional.Subsystem == SUBSYSTEM_GUI else "console"
    program.subsystem_version = (optional.MajorSubsystemVersion, optional.MinorSubsystemVersion)
    program.os_version = (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion)
    program.needs = max(program.subsystem_version, program.os_version)

    directories = optional.DATA_DIRECTORY
    if len(directories) > DIRECTORY_RESOURCE and directories[DIRECTORY_RESOURCE].VirtualAddress:
        read_resources(program, pe, data, directories[DIRECTORY_RESOURCE].VirtualAddress)
    if len(directories) > DIRECTORY_SECURITY:
        read_signature(program, data, directories[DIRECTORY_SECURITY])


def power_of_two(value):
    return value > 0 and value & (value - 1) == 0


def alignments_valid(section_alignment, file_alignment):
    """The alignments that the PE format requires, kept to rules that no
    working program breaks: both powers of two, SectionAlignment at least
    FileAlignment; FileAlignment from 512 bytes to 64 KiB, or, in an image
    aligned below the 4 KiB page, equal to SectionAlignment."""
    if not (power_of_two(section_alignment) and power_of_two(file_alignment)
            and section_alignment >= file_alignment):
        return False
    if section_alignment < PAGE_SIZE:
        return file_alignment == section_alignment
    return 512 <= file_alignment <= 0x10000


def aligned(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def section_name(section):
    return section.Name.rstrip(b"\0").decode("latin-1")


def locate(pe, data, rva, length):
    """The file offset of the LENGTH bytes at RVA as the loader maps the
    image: the headers as they are in the file, then each section, from its
    data in the file and zeros after that. Raises Absent when the bytes are
    among those zeros, Damaged when they lie outside the image."""
    optional = pe.OPTIONAL_HEADER
    if rva + length <= optional.SizeOfHeaders:
        return rva
    for section in pe.sections:
        extent = aligned(section.Misc_VirtualSize or section.SizeOfRawData, optional.SectionAlignment)
        if section.VirtualAddress <= rva < section.VirtualAddress + extent:
            break
    else:
        raise Damaged(f"points outside the program's image (address 0x{rva:x})")
    inside = rva - section.VirtualAddress
    if inside + length > extent:
        raise Damaged(f"runs past the end of section {section_name(section)} (address 0x{rva:x}, "
                      f"{length:,} bytes)")
    if inside + length > min(section.SizeOfRawData, extent):
        raise Absent(f"lies beyond the {section.SizeOfRawData:,} bytes that section {section_name(section)} "
                     "holds in the file")
    # The loader reads a section from its PointerToRawData rounded down to 512 bytes.
    start = section.PointerToRawData & ~0x1FF if optional.FileAlignment >= 0x200 else section.PointerToRawData
    if start + inside + length > len(data):
        raise Damaged(f"points past the end of the file (address 0x{rva:x})")
    return start + inside


def read_at_rva(pe, data, rva, length):
    """LENGTH bytes at RVA (see locate)."""
    offset = locate(pe, data, rva, length)
    return bytes(data[offset:offset + length])


def read_resources(program, pe, data, base):
    """Finds the manifest and the version record in the resource directory."""
    visited = set()
    zeroed = []

    def directory(relative, depth):
        if relative in visited:
            raise Damaged("loops back on itself")
        visited.add(relative)
        if depth > 3:
            raise Damaged("is nested deeper than the three levels Windows reads")
        try:
            count = sum(struct.unpack("<HH", read_at_rva(pe, data, base + relative + 12, 4)))
            if count > MAX_RESOURCE_ENTRIES:
                raise Damaged(f"claims {count:,} entries in one directory")
            raw = read_at_rva(pe, data, base + relative + 16, 8 * count)
        except Absent as error:
            # Where the loader maps zeros, Windows finds an empty directory.
            zeroed.append(str(error))
            return []
        entries = []
        for i in range(count):
            name, target = struct.unpack_from("<II", raw, 8 * i)
            entries.append((None if name & 0x80000000 else name, target))
        return entries

    def leaves(relative, depth):
        """The data entries below a directory, first language first."""
        found = []
        for _, target in directory(relative, depth):
            if target & 0x80000000:
                if depth == 3:
                    raise Damaged("is nested deeper than the three levels Windows reads")
                found.extend(leaves(target & 0x7FFFFFFF, depth + 1))
            elif depth < 3:
                raise Damaged("holds data where a directory belongs")
            else:
                found.append(struct.unpack("<II", read_at_rva(pe, data, base + target, 8)))
        return found

    try:
        types = directory(0, 1)
        manifests, versions = [], []
        for type_id, target in types:
            if type_id not in (RT_MANIFEST, RT_VERSION):
                continue
            if not target & 0x80000000:
                raise Damaged("holds data where a directory belongs")
            for name_id, name_target in directory(target & 0x7FFFFFFF, 2):
                if not name_target & 0x80000000:
                    raise Damaged("holds data where a directory belongs")
                if type_id == RT_MANIFEST and name_id == PROCESS_MANIFEST_ID:
                    manifests.extend(leaves(name_target & 0x7FFFFFFF, 3))
                elif type_id == RT_VERSION:
                    versions.extend(leaves(name_target & 0x7FFFFFFF, 3))
    except Damaged as error:
        program.resources_problem = f"its resource directory {error}"
        return
    if zeroed:
        program.resources_problem = f"its resource directory {zeroed[0]}"
        program.resources_zeroed = True

    if manifests:
        program.manifest = True
        rva, length = manifests[0]
        try:
            offset = locate(pe, data, rva, length)
            if length > MAX_MANIFEST_BYTES:
                program.manifest_too_large = length
            else:
                read_manifest(program, bytes(data[offset:offset + length]))
        except Damaged as error:
            program.manifest_problem = f"its manifest {error}"
    if versions:
        rva, length = versions[0]
        try:
            if length > 0xFFFF:
                raise Damaged(f"is {length:,} bytes, more than a version record's 16-bit length allows")
            read_version(program, read_at_rva(pe, data, rva, length))
        except Damaged as error:
            program.version_problem = f"its version record {error}"


def read_manifest(program, raw):
    try:
        # Entities are refused where they are declared, so none is ever expanded.
        root = defusedxml.ElementTree.fromstring(raw, forbid_dtd=False, forbid_entities=True,
                                                 forbid_external=True)
    except defusedxml.EntitiesForbidden as error:
        raise Damaged(f"declares an entity ({error.name}), which a program manifest never does; "
                      "this check expands none") from None
    except defusedxml.ExternalReferenceForbidden:
        raise Damaged("refers to an external document, which a program manifest never does") from None
    except Exception as error:
        raise Damaged(f"is not well-formed XML ({error})") from None
    found = [root] if root.tag == ASSEMBLY else []
    for name in LEVEL_PATH:
        tags = [f"{{{namespace}}}{name}" for namespace in LEVEL_NAMESPACES]
        found = [child for element in found for child in element if child.tag in tags]
    if found:
        level = found[0].get("level")
        if level not in EXECUTION_LEVELS:
            raise Damaged(f"asks for the execution level {level!r}, which Windows does not know")
        program.level = level
    else:
        program.level_misplaced = any(local_name(element.tag) == LEVEL_PATH[-1] for element in root.iter())


def local_name(tag):
    """An element's name without its namespace."""
    return tag.rsplit("}", 1)[-1] if isinstance(tag, str) else None


def read_version(program, raw):
    """The string fields of a version record (VS_VERSIONINFO)."""
    blocks = 0
    bad_text = []

    def text(raw_text, what):
        if len(raw_text) % 2:
            raw_text = raw_text[:-1]
        try:
            return raw_text.decode("utf-16-le")
        except UnicodeDecodeError:
            bad_text.append(what)
            return raw_text.decode("utf-16-le", errors="replace")

    def block(offset, end, depth):
        """(key, value bytes, wType, children offset, block end) of the block at OFFSET."""
        nonlocal blocks
        blocks += 1
        if blocks > MAX_VERSION_BLOCKS or depth > 4:
            raise Damaged("has more blocks than a version record can hold")
        if offset + 6 > end:
            raise Damaged("ends inside a block header")
        length, value_length, kind = struct.unpack_from("<HHH", raw, offset)
        if length < 6 or offset + length > end:
            raise Damaged(f"has a block of {length} bytes that does not fit the record")
        block_end = offset + length
        key_end = offset + 6
        while key_end + 2 <= block_end and raw[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = text(raw[offset + 6:key_end], "a key")
        value_start = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = raw[value_start:min(value_start + value_bytes, block_end)]
        children = (value_start + value_bytes + 3) & ~3
        return key, value, kind, children, block_end

    def children(start, end, depth):
        offset = start
        while offset + 6 <= end:
            item = block(offset, end, depth)
            yield item
            offset = (item[4] + 3) & ~3

    key, _, _, first, end = block(0, len(raw), 1)
    if key != "VS_VERSION_INFO":
        raise Damaged("does not start with VS_VERSION_INFO")
    for key, _, _, tables, table_end in children(first, end, 2):
        if key != "StringFileInfo":
            continue
        for _, _, _, strings, strings_end in children(tables, table_end, 3):
            for name, value, _, _, _ in children(strings, strings_end, 4):
                value_text = text(value, name).split("\0", 1)[0]
                program.version.setdefault(name, value_text)
    if bad_text:
        program.version_problem = ("its version record has text that is not valid UTF-16 "
                                   f"(in {', '.join(sorted(set(bad_text)))})")


def read_signature(program, data, entry):
    offset, length = entry.VirtualAddress, entry.Size
    if offset == 0 and length == 0:
        return
    if offset + length > len(data) or length < 8:
        program.signature_problem = "its certificate table lies past the end of the file"
        return
    cert_length, _, cert_type = struct.unpack_from("<IHH", data, offset)
    if cert_type != WIN_CERT_TYPE_PKCS_SIGNED_DATA or not 8 < cert_length <= length:
        program.signature_problem = "its certificate table holds no Authenticode signature"
        return
    program.signed = True


def quoted_name(value):
    """The name in quotes at the start of VALUE, or None when it has none."""
    return value[1:].split('"', 1)[0].strip() if value.startswith('"') else None


class Autorun:
    def __init__(self, path):
        self.path = path
        self.sections = set()
        self.values = {}
        self.problem = None
        self.cut = False
        try:
            with open_regular(path) as file:
                raw = file.read(MAX_AUTORUN_BYTES + 1)
        except NotAFile as error:
            self.problem = str(error)
            return
        except OSError as error:
            self.problem = f"cannot be read ({error.strerror})"
            return
        self.cut = len(raw) > MAX_AUTORUN_BYTES
        raw = raw[:MAX_AUTORUN_BYTES]
        for bom, encoding in ((codecs.BOM_UTF8, "utf-8-sig"), (codecs.BOM_UTF16_LE, "utf-16"),
                              (codecs.BOM_UTF16_BE, "utf-16")):
            if raw.startswith(bom):
                text = raw.decode(encoding, errors="replace")
                break
        else:
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                text = raw.decode("cp1252", errors="replace")
        section = None
        for line in text.splitlines():
            line = line.strip()
            if not line or line.startswith(";"):
                continue
            if line.startswith("["):
                section = line[1:].split("]", 1)[0].strip().lower()
                self.sections.add(section)
            elif section == "autorun" and "=" in line:
                key, _, value = line.partition("=")
                self.values.setdefault(key.strip().lower(), value.strip())

    def program(self):
        """The file that open= (or shellexecute=) starts, as written: None
        without either, "" when they name none."""
        values = [self.values[key] for key in ("open", "shellexecute") if key in self.values]
        if not values:
            return None
        value = next((value for value in values if value.strip('" ')), "")
        quoted = quoted_name(value)
        return quoted if quoted is not None else (value.split() or [""])[0]

    def icon(self):
        """The file that icon= names, as written: None without icon=, "" when
        it names none."""
        if "icon" not in self.values:
            return None
        value = self.values["icon"]
        quoted = quoted_name(value)
        if quoted is not None:
            return quoted
        name, comma, index = value.rpartition(",")
        if comma and index.strip().lstrip("-").isdigit():
            return name.strip()
        return value


def same_file(root, relative, path):
    found = find_relative(root, relative)
    return found is not None and os.path.normcase(os.path.abspath(found)) == os.path.normcase(os.path.abspath(path))


class Check:
    def __init__(self, path):
        self.findings = []
        self.launchers = []
        self.setup = None
        self.more_launchers = 0  # .exe files at the root beyond those checked
        mode, kind = kind_of(path)
        if mode is None:
            raise Unreadable(f"{path}: {kind}")
        if stat.S_ISDIR(mode):
            self.root = path
            self.launcher_named = None
        else:
            self.root = os.path.dirname(os.path.abspath(path))
            self.launcher_named = path
        try:
            autorun = named_entries(self.root, "autorun.inf")
        except OSError as error:
            raise Unreadable(f"{self.root}: cannot be read ({error.strerror})") from None
        self.autorun = Autorun(autorun[0].path) if autorun else None

    def add(self, code, severity, message):
        self.findings.append({"code": code, "severity": severity, "message": message})

    def run(self):
        self.find_launchers()
        for launcher in self.launchers:
            self.check_launcher(launcher)
        self.find_setup()
        if self.setup:
            self.check_setup(self.setup)
        self.check_autorun()
        self.findings.sort(key=lambda finding: SEVERITY_ORDER[finding["severity"]])
        return self

    def find_launchers(self):
        if self.launcher_named:
            paths = [self.launcher_named]
        else:
            named = self.autorun.program() if self.autorun else None
            if named:
                named = named.replace("/", "\\")
                while named.startswith(".\\"):
                    named = named[2:]
                named = named.lstrip("\\")
            paths = []
            try:
                if named and "\\" not in named:
                    paths = [entry.path for entry in named_entries(self.root, named) if not is_dir(entry)][:1]
                if not paths:
                    programs, count = programs_at(self.root)
                    paths = [entry.path for entry in programs]
                    self.more_launchers = count - len(programs)
            except OSError:
                pass  # the root could be read a moment ago; what is missing is reported below
        for path in paths:
            self.launchers.append(inspect(path, os.path.basename(path)))
        if not self.launchers:
            self.add("launcher-missing", "error",
                     "The medium has no launcher: there is no .exe at its root, so users have nothing "
                     "to open and nothing starts. Put the launcher (START.EXE, the built start.exe) at "
                     f"the root, beside {SETUP_FOLDER}.")
        if self.more_launchers:
            self.add("launchers-not-all-checked", "note",
                     f"The root holds {len(paths) + self.more_launchers:,} .exe files and no autorun.inf "
                     f"open= names one of them: this check read the first {len(paths)} by name as "
                     f"launchers and not the other {self.more_launchers:,}, so it reports the elevation "
                     "findings of setup.exe as errors. Name the launcher in autorun.inf.")

    def launchers_elevate(self):
        """(whether every launcher is one that Windows elevates, whether one
        of them only by installer detection)."""
        kinds = [launcher.elevation()[0] for launcher in self.launchers]
        every = bool(kinds) and not self.more_launchers and all(
            kind in ("installer", "requireAdministrator") for kind in kinds)
        return every, "installer" in kinds

    def check_launcher(self, launcher):
        name = launcher.shown
        if launcher.problem:
            self.add("launcher-not-a-program", "error",
                     f"{name} {launcher.problem}, so opening it starts nothing on any Windows. "
                     "Copy the built launcher (build/win32/start.exe) there again.")
            return
        if not name.isascii():
            self.add("launcher-name-not-ascii", "warning",
                     f"The launcher's file name {name} has characters outside ASCII. On Windows with a "
                     "double-byte code page (Japanese, Chinese, Korean) a byte of such a name can equal "
                     "a backslash: the launcher then takes part of its name for its folder, looks for "
                     f"{SETUP_PATH} in the wrong place and starts nothing. Name it in ASCII "
                     "(e.g. START.EXE).")
        kind, reasons = launcher.elevation()
        if kind == "installer":
            self.add("launcher-elevates", "note",
                     f"{name} {launcher.no_level()}, and {joined(reasons)}, so Windows Vista and later "
                     "take it for an installer (unless an enterprise policy turns installer detection "
                     "off). " + ELEVATED_LAUNCHER.format(setup=SETUP_PATH))
        elif kind == "requireAdministrator":
            self.add("launcher-elevates", "note",
                     f"{name} asks for requireAdministrator in its manifest, so Windows Vista and later "
                     "elevate it. " + ELEVATED_LAUNCHER.format(setup=SETUP_PATH))
        self.check_common(launcher)

    def find_setup(self):
        candidates, not_folders = [], []
        try:
            folders = named_entries(self.root, SETUP_FOLDER)
        except OSError:
            folders = []  # the root could be read a moment ago; what is missing is reported below
        for folder in folders:
            mode, kind = kind_of(folder.path)
            if mode is None or not stat.S_ISDIR(mode):
                not_folders.append(f"{folder.name} {kind}" + (", not a folder" if mode is not None else ""))
                continue
            try:
                inside = named_entries(folder.path, SETUP_NAME)
            except OSError as error:
                not_folders.append(f"{folder.name} cannot be read ({error.strerror})")
                continue
            candidates += [(folder.name + "\\" + entry.name, entry.path) for entry in inside]
        exact = [candidate for candidate in candidates if candidate[0] == SETUP_PATH]
        launcher = self.launchers[0].shown if self.launchers else "The launcher"
        if exact:
            shown, path = exact[0]
        elif candidates:
            shown, path = candidates[0]
            self.add("setup-name-case", "warning",
                     f"The setup program is {shown}, not {SETUP_PATH}. It starts where names ignore "
                     "letter case (Windows' own file systems, CDs and DVDs), but on a case-sensitive "
                     "folder or share (Samba, NFS, a case-sensitive NTFS folder) the launcher finds "
                     f"nothing and starts nothing. Rename it to {SETUP_PATH} exactly.")
        else:
            where = (f"{SETUP_FOLDER} holds no {SETUP_NAME}" if len(folders) > len(not_folders)
                     else not_folders[0] if not_folders else f"there is no {SETUP_FOLDER} folder")
            self.add("setup-missing", "error",
                     f"{launcher} starts {SETUP_PATH} beside itself, but {where}: opening the "
                     f"launcher does nothing on any Windows, silently. Put the setup program there as "
                     f"{SETUP_PATH}.")
            return
        self.setup = inspect(path, shown)

    def check_setup(self, setup):
        name = setup.shown
        if setup.problem:
            self.add("setup-not-a-program", "error",
                     f"{name} {setup.problem}, so the launcher's start of it fails on every Windows and "
                     "nothing happens. Put the real setup program there.")
            return
        machine, bits, where = MACHINES[setup.machine]
        if where:
            self.add("setup-wrong-machine", "error",
                     f"{name} is a program for {machine}: it runs {where}. On x86 and x64 Windows, "
                     "where the launcher runs, its start fails and nothing happens. Ship a 32-bit "
                     "(Intel 386) setup program.")
        elif setup.machine != I386:
            self.add("setup-not-32-bit", "warning",
                     f"{name} is a {bits}-bit program for {machine}: it does not start on 32-bit Windows, "
                     "where the launcher's start fails and nothing happens. Ship a 32-bit (Intel 386) "
                     "setup program if the medium is meant for 32-bit Windows too.")
        if setup.needs > LAUNCHER_PROMISE and not where:
            oldest = windows_name(setup.needs)
            self.add("setup-needs-newer-windows", "warning",
                     f"{name} declares subsystem version {'%d.%d' % setup.subsystem_version} and OS "
                     f"version {'%d.%d' % setup.os_version}: it starts only on {oldest} and later. On "
                     "older Windows, where the launcher itself starts (Windows 95 and NT 4.0 on), the "
                     "start fails and nothing happens. "
                     + ("Link it for version 4.0, or say" if setup.machine == I386 else "Say")
                     + f" on the medium that it needs {oldest} or later.")
        if setup.subsystem == "console":
            self.add("setup-console", "warning",
                     f"{name} is a console program: on every Windows a console window opens with it. "
                     "Link it for the GUI subsystem unless that window is wanted.")

        kind, reasons = setup.elevation()
        elevated, by_detection = self.launchers_elevate()
        cannot = ("a program started the way the launcher starts it (WinExec) cannot raise the User "
                  "Account Control prompt: the start fails with ERROR_ELEVATION_REQUIRED (740) and "
                  "nothing happens")
        if kind == "requireAdministrator":
            text = (f"{name} asks for requireAdministrator in its manifest. On Windows Vista and later, "
                    f"{cannot}. Windows before Vista starts it.")
            self.add("setup-requires-administrator", "warning" if elevated else "error",
                     text + " " + (still_fails(by_detection) if elevated else REMEDIES))
        elif kind == "highestAvailable":
            text = (f"{name} asks for highestAvailable in its manifest. On Windows Vista and later, for "
                    f"a user who is an administrator, it needs elevation, and {cannot}. A standard user "
                    "gets it unelevated, and Windows before Vista starts it.")
            self.add("setup-highest-available", "warning",
                     text + " " + (still_fails(by_detection, " for an administrator") if elevated else REMEDIES))
        elif kind == "installer":
            text = (f"{name} {setup.no_level()}, and {joined(reasons)}, so Windows Vista and later take it "
                    "for an installer that needs administrator rights (unless an enterprise policy turns "
                    f"installer detection off; Windows also has further heuristics of its own), and {cannot}. "
                    "Windows before Vista starts it. Any requestedExecutionLevel in its place, asInvoker "
                    "included, turns installer detection off.")
            # A policy that turns detection off spares setup.exe as well.
            self.add("setup-installer-detection", "warning" if elevated else "error",
                     text + " " + (still_fails(False) if elevated else REMEDIES))
        self.check_common(setup)

    def check_common(self, program):
        name = program.shown
        if program.resources_zeroed:
            self.add("damaged-resources", "warning",
                     f"{name}: {program.resources_problem}. Windows maps that part as zeros and finds no "
                     "resources there, no manifest or version record among them; this check reads it "
                     "the same way. Rebuild the program.")
        elif program.resources_problem:
            self.add("damaged-resources", "warning",
                     f"{name}: {program.resources_problem}. Windows may not find its manifest or "
                     "version record either, and this check could not read them, so what it says "
                     "about administrator rights may be incomplete. Rebuild the program.")
        if program.manifest_too_large:
            self.add("manifest-too-large", "warning",
                     f"{name}: its manifest is {program.manifest_too_large:,} bytes, too large for this "
                     f"check to read (it reads up to {MAX_MANIFEST_BYTES // 1024} KiB); its execution "
                     "level is unknown, so what this check says about administrator rights may be "
                     "incomplete. A program manifest is a few KiB: make sure this one asks for asInvoker.")
        if program.manifest_problem:
            self.add("bad-manifest", "error",
                     f"{name}: {program.manifest_problem}. Windows XP and later refuse to start a "
                     "program whose manifest they cannot parse (\"the side-by-side configuration is "
                     "incorrect\"), and this check cannot tell which execution level it asks for. "
                     "Write a plain manifest, well-formed and without entities.")
        if program.version_problem:
            self.add("bad-version-record", "note",
                     f"{name}: {program.version_problem}. Windows shows its properties wrongly; this "
                     "check read what it could for installer detection.")
        if not program.signed:
            why = program.signature_problem or "it has no Authenticode signature"
            self.add("not-signed", "note",
                     f"{name} is not signed: {why}. On Windows 11, Smart App Control blocks unsigned "
                     "programs it does not know, and SmartScreen warns before an unsigned download "
                     "runs. Sign it, with a time stamp.")

    def check_autorun(self):
        if not self.launchers:
            return
        launcher = self.launchers[0]
        if self.autorun is None:
            self.add("autorun-missing", "note",
                     f"The medium has no autorun.inf: inserted, a CD or DVD offers no program in "
                     f"AutoPlay and shows no icon of its own, and users must open {launcher.shown} "
                     "themselves. Add an autorun.inf whose open= and icon= name the launcher "
                     "(tools/make_medium.py writes one).")
            return
        problems = []
        if self.autorun.problem:
            problems.append(f"it {self.autorun.problem}")
        elif "autorun" not in self.autorun.sections:
            problems.append("it has no [autorun] section, so AutoPlay offers no program")
        else:
            program = self.autorun.program()
            if program is None:
                problems.append("its [autorun] section has no open=, so AutoPlay offers no program")
            elif not program:
                problems.append("its open= names no program, so AutoPlay offers none")
            elif not any(same_file(self.root, program, item.path) for item in self.launchers):
                where = "" if find_relative(self.root, program) else ", which is not on the medium"
                problems.append(f"its open= names {program}{where}, not the launcher {launcher.shown}: "
                                "AutoPlay offers to start that instead")
            icon = self.autorun.icon()
            if icon is None:
                problems.append("it has no icon=, so the drive shows no icon of its own")
            elif not icon:
                problems.append("its icon= names no file, so the drive shows no icon of its own")
            elif find_relative(self.root, icon) is None:
                problems.append(f"its icon= names {icon}, which is not on the medium")
        if problems and self.autorun.cut:
            problems.insert(0, f"it is longer than {MAX_AUTORUN_BYTES // 1024} KiB, and this check read "
                               f"only its first {MAX_AUTORUN_BYTES // 1024} KiB")
        if problems:
            self.add("autorun-mismatch", "warning",
                     "autorun.inf: " + "; ".join(problems) + ". Write open= and icon= naming the "
                     f"launcher ({launcher.shown}).")

    def exit_status(self):
        return 1 if any(finding["severity"] == "error" for finding in self.findings) else 0

    def as_json(self):
        return {
            "launcher": [launcher.as_json() for launcher in self.launchers],
            "setup": self.setup.as_json() if self.setup else None,
            "findings": self.findings,
        }

    def report(self):
        lines = [f"medium {os.path.abspath(self.root)}"]
        programs = [("launcher", launcher) for launcher in self.launchers]
        programs += [("setup", self.setup)] if self.setup else []
        for role, program in programs:
            lines.extend(textwrap.wrap(f"{role:<9} {program.shown}: {program.summary()}", width=78,
                                       initial_indent="  ", subsequent_indent=" " * 12,
                                       break_on_hyphens=False))
        for finding in self.findings:
            lines.append("")
            lines.append(f"{finding['severity']:<8} {finding['code']}")
            lines.extend(textwrap.wrap(finding["message"], width=78, initial_indent="  ",
                                       subsequent_indent="  ", break_on_hyphens=False))
        counts = {severity: sum(finding["severity"] == severity for finding in self.findings)
                  for severity in SEVERITY_ORDER}
        total = ", ".join(f"{count} {severity}{'' if count == 1 else 's'}" for severity, count in counts.items())
        if counts["error"]:
            verdict = ("the setup program will not start on every Windows the medium promises, or not "
                       "in the usual way: fix the errors")
        elif counts["warning"]:
            verdict = "the setup program starts, with the caveats above"
        else:
            verdict = "the setup program starts"
        lines.append("")
        lines.extend(textwrap.wrap(f"{total}: {verdict}.", width=78, break_on_hyphens=False))
        return "\n".join(lines)


def check(path):
    """The check of the medium at PATH; raises Unreadable."""
    return Check(path).run()


def main(argv=None):
    parser = argparse.ArgumentParser(description="Checks a medium: will its setup program start?")
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    parser.add_argument("path", help="the medium's root folder, or the launcher in it")
    options = parser.parse_args(argv)
    # A file name on the medium need not be text in any encoding.
    sys.stdout.reconfigure(errors="backslashreplace")
    try:
        result = check(options.path)
    except Unreadable as error:
        print(f"check_medium.py: {error}", file=sys.stderr)
        return 2
    if options.json:
        print(json.dumps(result.as_json(), indent=2, ensure_ascii=False))
    else:
        print(result.report())
    return result.exit_status()


if __name__ == "__main__":
    sys.exit(main())
