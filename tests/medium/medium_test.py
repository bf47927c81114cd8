#!/usr/bin/env python3
"""Checks tools/check_medium.py and tools/make_medium.py on media laid out in
fresh folders from fixture programs that the real toolchains built.

    medium_test.py --tools DIR --work DIR --launcher START_EXE
                   --fixture NAME=PATH ... GROUP

Each case prints what it expected and what it got; the group fails when any
case differs.
"""

import argparse
import collections
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import struct
import subprocess
import sys

import pefile

# The drivers' shared way of reporting, one folder up.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import expectations  # noqa: E402
from expectations import fail, fresh_folder, verdict  # noqa: E402

FIXTURES = {}
OPTIONS = None

FINDING_LINE = re.compile(r"^(error|warning|note) +([a-z0-9-]+)$")
UNSIGNED = ["note not-signed", "note not-signed"]
LAUNCHER_UNSIGNED = ["note not-signed"]


def counted(value):
    """A long list of findings as how often each stands in it."""
    return dict(collections.Counter(value)) if isinstance(value, list) and len(value) > 20 else value


def expect(what, expected, actual):
    expectations.expect(what, expected, actual, shown=counted)


def fresh(name):
    return fresh_folder(case_folder(name))


def run(tool, *arguments, env=None):
    return subprocess.run([sys.executable, str(pathlib.Path(OPTIONS.tools) / tool), *map(str, arguments)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60, env=env)


def report_findings(text):
    return sorted(" ".join(match.groups()) for line in text.splitlines() if (match := FINDING_LINE.match(line)))


def json_shape(data):
    """What is wrong with the shape of the check's JSON, or None."""
    if not isinstance(data, dict) or set(data) != {"launcher", "setup", "findings"}:
        return "not an object with launcher, setup and findings"
    if not isinstance(data["launcher"], list) or not all(isinstance(item, dict) for item in data["launcher"]):
        return "launcher is not a list of objects"
    if data["setup"] is not None and not isinstance(data["setup"], dict):
        return "setup is neither an object nor null"
    if not isinstance(data["findings"], list) or not all(
            isinstance(finding, dict) and set(finding) == {"code", "severity", "message"}
            and all(isinstance(value, str) for value in finding.values())
            and finding["severity"] in ("error", "warning", "note") for finding in data["findings"]):
        return "findings is not a list of objects with three strings"
    return None


def check(path):
    """Runs the check on PATH as a person and as a program would: (exit
    status, findings as "severity code", messages by code, JSON)."""
    human = run("check_medium.py", path)
    machine = run("check_medium.py", "--json", path)
    for result in (human, machine):
        if result.stderr:
            fail(f"stderr of the check on {path}")
            print(result.stderr)
    try:
        data = json.loads(machine.stdout)
    except ValueError:
        fail(f"JSON of the check on {path}")
        print(machine.stdout)
        return human.returncode, report_findings(human.stdout), {}, None
    shape = json_shape(data)
    if shape:
        expect(f"JSON shape of the check on {path}", None, shape)
        return machine.returncode, [], {}, data
    findings = sorted(f"{finding['severity']} {finding['code']}" for finding in data["findings"])
    if (human.returncode, report_findings(human.stdout)) != (machine.returncode, findings):
        expect("the report and the JSON agree", (machine.returncode, findings),
               (human.returncode, report_findings(human.stdout)))
    messages = {}
    for finding in data["findings"]:
        messages.setdefault(finding["code"], []).append(finding["message"])
    return machine.returncode, findings, messages, data


def copy(source, target):
    target = pathlib.Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(source, target)
    return target


def autorun(name):
    return f"[autorun]\r\nopen={name}\r\nicon={name}\r\n".encode("cp1252")


def lay_out(folder, setup="as_invoker", launcher="START.EXE", launcher_from=None,
            setup_path="SETUP32/setup.exe", autorun_inf=True):
    """A medium in FOLDER: the built launcher (or the fixture LAUNCHER_FROM)
    as LAUNCHER, the fixture SETUP (or what the callable SETUP makes) at
    SETUP_PATH, and an autorun.inf naming the launcher unless told."""
    if launcher:
        copy(FIXTURES[launcher_from] if launcher_from else OPTIONS.launcher, folder / launcher)
    if setup is not None:
        target = folder / setup_path
        target.parent.mkdir(parents=True, exist_ok=True)
        if callable(setup):
            setup(target)
        else:
            copy(FIXTURES[setup], target)
    if autorun_inf is True and launcher:
        (folder / "autorun.inf").write_bytes(autorun(launcher))
    elif isinstance(autorun_inf, bytes):
        (folder / "autorun.inf").write_bytes(autorun_inf)
    return folder


class Case:
    """A medium laid out by lay_out() (then BUILD, if given, run on its
    folder), the findings and exit status expected of the check, and texts
    that the messages of a code must hold (SAYS) or must not (LACKS)."""

    def __init__(self, name, expected, status, path=None, says=(), lacks=(), **layout):
        self.name, self.expected, self.status = name, sorted(expected), status
        self.path, self.says, self.lacks, self.layout = path, says, lacks, layout

    def run(self):
        print(f"case {self.name}")
        folder = fresh(self.name)
        build = self.layout.pop("build", None)
        lay_out(folder, **self.layout)
        if build:
            build(folder)
        status, findings, messages, _ = check(folder / self.path if self.path else folder)
        expect("findings", self.expected, findings)
        expect("exit status", self.status, status)
        for code, text in self.says:
            expect(f"{code} says {text!r}", True, any(text in message for message in messages.get(code, [])))
        for code, text in self.lacks:
            expect(f"{code} does not say {text!r}", False,
                   any(text in message for message in messages.get(code, [])))


def text_file(path):
    path.write_text("@echo off\r\necho not a program\r\n")


def empty_file(path):
    path.write_bytes(b"")


def folder_named(path):
    path.mkdir()
    copy(FIXTURES["as_invoker"], path / "setup.exe")


def named_pipe(path):
    os.mkfifo(path)


def cut(fixture, length):
    def make(path):
        path.write_bytes(pathlib.Path(FIXTURES[fixture]).read_bytes()[:length])
    return make


def half(fixture):
    return cut(fixture, len(pathlib.Path(FIXTURES[fixture]).read_bytes()) // 2)


def case_folder(name):
    return pathlib.Path(OPTIONS.work) / re.sub(r"[^A-Za-z0-9._-]+", "_", name)


def remove_pipes(folders):
    """Named pipes left in the build tree would stop anything that reads it
    all. Only the group's own FOLDERS: others run at the same time."""
    for folder in folders:
        for path in folder.rglob("*"):
            if path.is_fifo():
                path.unlink()


def group_check_programs():
    not_a_program = ["error setup-not-a-program", *LAUNCHER_UNSIGNED]
    cases = [
        Case("no manifest", ["error setup-installer-detection", *UNSIGNED], 1, setup="no_manifest",
             says=[("setup-installer-detection", "ERROR_ELEVATION_REQUIRED (740)"),
                   ("setup-installer-detection", "asInvoker")]),
        Case("asInvoker", UNSIGNED, 0, setup="as_invoker"),
        Case("requireAdministrator", ["error setup-requires-administrator", *UNSIGNED], 1,
             setup="require_administrator", says=[("setup-requires-administrator", "Run as administrator")]),
        Case("highestAvailable", ["warning setup-highest-available", *UNSIGNED], 0, setup="highest_available",
             says=[("setup-highest-available", "administrator")]),
        Case("manifest without a level", ["error setup-installer-detection", *UNSIGNED], 1, setup="no_level",
             says=[("setup-installer-detection", "manifest without requestedExecutionLevel")]),
        Case("version record without keywords", ["error setup-installer-detection", *UNSIGNED], 1,
             setup="version_plain"),
        Case("version record with keywords", ["error setup-installer-detection", *UNSIGNED], 1,
             setup="version_installer",
             says=[("setup-installer-detection", "ProductName holds \"instal\""),
                   ("setup-installer-detection", "FileDescription holds \"setup\"")]),
        Case("version record with keywords, asInvoker", UNSIGNED, 0, setup="as_invoker_version_installer"),
        Case("console program", ["warning setup-console", *UNSIGNED], 0, setup="console"),
        Case("subsystem 6.0", ["warning setup-needs-newer-windows", *UNSIGNED], 0, setup="subsystem_6",
             says=[("setup-needs-newer-windows", "only on Windows Vista and later")]),
        Case("64-bit", ["warning setup-not-32-bit", "warning setup-needs-newer-windows", *UNSIGNED], 0,
             setup="x64",
             says=[("setup-not-32-bit", "x64 (AMD64)"), ("setup-not-32-bit", "does not start on 32-bit Windows"),
                   ("setup-needs-newer-windows", "Windows Server 2003/XP x64")]),
        # Installer detection looks at 32-bit programs only.
        Case("64-bit without a manifest", ["warning setup-not-32-bit", "warning setup-needs-newer-windows",
                                           *UNSIGNED], 0, setup="x64_no_manifest"),
        *[Case(f"a program for {machine}", ["error setup-wrong-machine", *UNSIGNED], 1,
               setup=patched(fixture, machine_type(code)),
               says=[("setup-wrong-machine", f"a program for {machine}: it runs only on"),
                     ("setup-wrong-machine", where)])
          for machine, code, fixture, where in [
              ("ARM64", 0xAA64, "x64", "Windows 10 and 11 for ARM64"),
              ("Itanium (IA-64)", 0x0200, "x64", "Itanium editions"),
              ("ARM (Thumb-2)", 0x01C4, "as_invoker", "32-bit ARM processors")]],
        Case("OS version 6.1, subsystem version 4.0", ["warning setup-needs-newer-windows", *UNSIGNED], 0,
             setup=patched("as_invoker", os_version(6, 1)),
             says=[("setup-needs-newer-windows", "only on Windows 7 and later")]),
        # Where Windows reads the execution level, and where it does not.
        Case("requireAdministrator, trustInfo in asm.v2", ["error setup-requires-administrator", *UNSIGNED], 1,
             setup=patched("require_administrator", replaced(b"asm.v3", b"asm.v2"))),
        Case("asInvoker outside requestedPrivileges", ["error setup-installer-detection", *UNSIGNED], 1,
             setup=patched("as_invoker", replaced(b"requestedPrivileges", b"requestedPrivilegez")),
             says=[("setup-installer-detection", "requestedExecutionLevel is not where Windows reads it")]),
        Case("asInvoker, trustInfo in another namespace", ["error setup-installer-detection", *UNSIGNED], 1,
             setup=patched("as_invoker", replaced(b"asm.v3", b"asm.v9")),
             says=[("setup-installer-detection", "so Windows ignores it")]),
        Case("a well-formed manifest of 66 KiB", ["warning manifest-too-large", *UNSIGNED], 0, setup="big_manifest",
             says=[("manifest-too-large", "too large for this check to read")]),
        Case("a DLL", ["error setup-not-a-program", *LAUNCHER_UNSIGNED], 1, setup="library",
             says=[("setup-not-a-program", "DLL")]),
        Case("a batch file", ["error setup-not-a-program", *LAUNCHER_UNSIGNED], 1, setup=text_file),
        Case("an empty file", ["error setup-not-a-program", *LAUNCHER_UNSIGNED], 1, setup=empty_file),
        Case("a folder named setup.exe", ["error setup-not-a-program", *LAUNCHER_UNSIGNED], 1, setup=folder_named,
             says=[("setup-not-a-program", "folder")]),
        Case("a named pipe", not_a_program, 1, setup=named_pipe, says=[("setup-not-a-program", "a named pipe")]),
        Case("a symbolic link to nothing", not_a_program, 1, setup=lambda path: path.symlink_to("missing.exe"),
             says=[("setup-not-a-program", "a symbolic link to nothing")]),
        Case("truncated", ["error setup-not-a-program", *LAUNCHER_UNSIGNED], 1, setup=half("as_invoker"),
             says=[("setup-not-a-program", "truncated")]),
        Case("wrong letter case", ["warning setup-name-case", *UNSIGNED], 0, setup_path="Setup32/Setup.exe",
             says=[("setup-name-case", "Setup32\\Setup.exe")]),
        Case("exact case beside another case",
             UNSIGNED, 0,
             build=lambda folder: copy(FIXTURES["no_manifest"], folder / "Setup32" / "Setup.exe")),
        Case("no SETUP32", ["error setup-missing", *LAUNCHER_UNSIGNED], 1, setup=None),
        Case("empty SETUP32", ["error setup-missing", *LAUNCHER_UNSIGNED], 1, setup=None,
             build=lambda folder: (folder / "SETUP32").mkdir()),
        Case("SETUP32 is a file", ["error setup-missing", *LAUNCHER_UNSIGNED], 1, setup=None,
             build=lambda folder: (folder / "SETUP32").write_bytes(b"x"),
             says=[("setup-missing", "SETUP32 is a file, not a folder")]),
        Case("SETUP32 a symbolic link that loops", ["error setup-missing", *LAUNCHER_UNSIGNED], 1, setup=None,
             build=lambda folder: (folder / "SETUP32").symlink_to("SETUP32"),
             says=[("setup-missing", "SETUP32 is a symbolic link that loops")]),
    ]
    for case in cases:
        case.run()
    remove_pipes(case_folder(case.name) for case in cases)


def sign(folder):
    """Signs the two programs with a certificate made here."""
    key, certificate = folder.parent / "key.pem", folder.parent / "certificate.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=Medium check test", "-keyout", key, "-out", certificate],
                   check=True, capture_output=True, timeout=60)
    for program in (folder / "START.EXE", folder / "SETUP32" / "setup.exe"):
        signed = program.with_name(program.name + ".signed")
        subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-in", program,
                        "-out", signed], check=True, capture_output=True, timeout=60)
        signed.replace(program)


def many_files(folder):
    for number in range(12000):
        (folder / f"data{number:05}.bin").touch()


def many_launchers(folder):
    for number in range(101):
        copy(OPTIONS.launcher, folder / f"SETUP{number:03}.EXE")


def group_check_launchers():
    requires = "require_administrator"
    policy = "the launcher starts unelevated"  # the part that a policy turning detection off leaves
    cases = [
        Case("launcher SETUP.EXE, requireAdministrator",
             ["note launcher-elevates", "warning setup-requires-administrator", *UNSIGNED], 0,
             launcher="SETUP.EXE", setup=requires,
             says=[("setup-requires-administrator", "What still fails"),
                   ("setup-requires-administrator", policy),
                   ("launcher-elevates", "its file name holds \"setup\""),
                   ("launcher-elevates", "Explorer, AutoPlay or a command prompt"),
                   ("launcher-elevates", "the launcher itself does not start")]),
        Case("launcher SETUP.EXE, no manifest",
             ["note launcher-elevates", "warning setup-installer-detection", *UNSIGNED], 0,
             launcher="SETUP.EXE", setup="no_manifest", lacks=[("setup-installer-detection", policy)]),
        Case("launcher SETUP.EXE, highestAvailable",
             ["note launcher-elevates", "warning setup-highest-available", *UNSIGNED], 0,
             launcher="SETUP.EXE", setup="highest_available",
             says=[("setup-highest-available", "What still fails"),
                   ("setup-highest-available", "fails for an administrator")]),
        Case("launcher INSTALL.EXE, asInvoker", ["note launcher-elevates", *UNSIGNED], 0,
             launcher="INSTALL.EXE"),
        Case("launcher with a requireAdministrator manifest",
             ["note launcher-elevates", "warning setup-requires-administrator", *UNSIGNED], 0,
             launcher_from=requires, setup=requires,
             says=[("launcher-elevates", "requireAdministrator in its manifest")],
             lacks=[("setup-requires-administrator", policy)]),
        *[Case(f"launcher with {field} holding \"{keyword}\"",
               ["note launcher-elevates", "warning setup-requires-administrator", *UNSIGNED], 0,
               launcher_from=f"version_{fixture}", setup=requires,
               says=[("launcher-elevates", f"{field} holds \"{keyword}\"")])
          for fixture, field, keyword in [
              ("company_update", "CompanyName", "update"),
              ("product_patch", "ProductName", "patch"),
              ("description_setup", "FileDescription", "setup"),
              ("original_instal", "OriginalFilename", "instal"),
              ("internal_patch", "InternalName", "patch")]],
        Case("launcher with a version record without keywords", ["error setup-requires-administrator", *UNSIGNED], 1,
             launcher_from="version_plain", setup=requires),
        Case("launcher SETUP.EXE with an asInvoker manifest",
             ["error setup-requires-administrator", *UNSIGNED], 1,
             launcher="SETUP.EXE", launcher_from="as_invoker", setup=requires),
        Case("launcher name outside ASCII", ["warning launcher-name-not-ascii", *UNSIGNED], 0,
             launcher="Stärt.exe", says=[("launcher-name-not-ascii", "double-byte")]),
        Case("launcher name that is no text", ["warning launcher-name-not-ascii", "note autorun-missing",
                                               *UNSIGNED], 0, launcher=os.fsdecode(b"St\xe4rt.exe"),
             autorun_inf=False),
        Case("no launcher", ["error launcher-missing", "note not-signed"], 1, launcher=None),
        Case("launcher not a program", ["error launcher-not-a-program", "note not-signed"], 1,
             build=lambda folder: (folder / "START.EXE").write_bytes(b"MZ")),
        Case("autorun.inf picks the launcher among two",
             ["error setup-requires-administrator", *UNSIGNED], 1, setup=requires,
             build=lambda folder: copy(OPTIONS.launcher, folder / "SETUP.EXE")),
        Case("no autorun.inf: every .exe at the root is a launcher",
             ["note launcher-elevates", "error setup-requires-administrator", "note autorun-missing",
              *UNSIGNED, "note not-signed"], 1, setup=requires, autorun_inf=False,
             build=lambda folder: copy(OPTIONS.launcher, folder / "SETUP.EXE")),
        Case("the launcher named, another in autorun.inf",
             ["note launcher-elevates", "warning setup-requires-administrator", "warning autorun-mismatch",
              *UNSIGNED], 0, setup=requires, path="SETUP.EXE",
             build=lambda folder: copy(OPTIONS.launcher, folder / "SETUP.EXE"),
             says=[("autorun-mismatch", "open= names START.EXE, not the launcher SETUP.EXE")]),
        Case("the launcher named", UNSIGNED, 0, path="START.EXE"),
        Case("no autorun.inf", ["note autorun-missing", *UNSIGNED], 0, autorun_inf=False),
        Case("autorun.inf opens a program not on the medium", ["warning autorun-mismatch", *UNSIGNED], 0,
             autorun_inf=b"[autorun]\r\nopen=OTHER.EXE\r\nicon=START.EXE\r\n",
             says=[("autorun-mismatch", "not on the medium")]),
        Case("autorun.inf without icon=", ["warning autorun-mismatch", *UNSIGNED], 0,
             autorun_inf=b"[autorun]\r\nopen=START.EXE\r\n", says=[("autorun-mismatch", "icon=")]),
        Case("autorun.inf without [autorun]", ["warning autorun-mismatch", *UNSIGNED], 0,
             autorun_inf=b"[other]\r\nopen=START.EXE\r\nicon=START.EXE\r\n"),
        Case("autorun.inf in UTF-16, other letter case, quotes, arguments, icon index", UNSIGNED, 0,
             autorun_inf="\ufeff; made by hand\r\n[AutoRun]\r\nOPEN=\".\\start.exe\" /x\r\nIcon=start.exe,0\r\n"
             .encode("utf-16-le")),
        Case("autorun.inf with bytes that are no text", UNSIGNED, 0,
             autorun_inf=b"[autorun]\r\nlabel=\x81\xff\xfe\x00\r\nopen=START.EXE\r\nicon=START.EXE\r\n"),
        Case("both programs signed", [], 0, build=sign),
        # Special files and big folders.
        Case("a symbolic link that loops at the root, named X.EXE",
             ["error launcher-not-a-program", "note autorun-missing", *UNSIGNED], 1, autorun_inf=False,
             build=lambda folder: (folder / "X.EXE").symlink_to("X.EXE"),
             says=[("launcher-not-a-program", "X.EXE is a symbolic link that loops")]),
        Case("START.EXE a named pipe", ["error launcher-not-a-program", "note not-signed"], 1, launcher=None,
             autorun_inf=autorun("START.EXE"), build=lambda folder: os.mkfifo(folder / "START.EXE"),
             says=[("launcher-not-a-program", "START.EXE is a named pipe")]),
        Case("autorun.inf a named pipe", ["warning autorun-mismatch", *UNSIGNED], 0, autorun_inf=False,
             build=lambda folder: os.mkfifo(folder / "autorun.inf"), says=[("autorun-mismatch", "a named pipe")]),
        Case("autorun.inf longer than 64 KiB, open= beyond", ["warning autorun-mismatch", *UNSIGNED], 0,
             autorun_inf=b"[autorun]\r\n" + b"; padding\r\n" * 7000 + autorun("START.EXE"),
             says=[("autorun-mismatch", "longer than 64 KiB")]),
        Case("autorun.inf with open=\"", ["warning autorun-mismatch", *UNSIGNED], 0,
             autorun_inf=b'[autorun]\r\nopen="\r\nicon=START.EXE\r\n',
             says=[("autorun-mismatch", "open= names no program")]),
        Case("a root of 12,000 files", UNSIGNED, 0, build=many_files),
        Case("more .exe files at the root than the check reads",
             ["note launcher-elevates"] * 100 + ["note not-signed"] * 101
             + ["note autorun-missing", "note launchers-not-all-checked", "error setup-requires-administrator"], 1,
             launcher=None, setup=requires, build=many_launchers,
             says=[("launchers-not-all-checked", "101 .exe files")]),
    ]
    for case in cases:
        case.run()
    remove_pipes(case_folder(case.name) for case in cases)
    fresh("a root of 12,000 files")

    print("case the call is wrong or PATH cannot be read")
    folder = fresh("exit status 2")
    (folder / "dangling").symlink_to("missing")
    (folder / "loop").symlink_to("loop")
    for what, arguments in [("no PATH", []), ("an unknown option", ["--yaml", folder]),
                            ("PATH that does not exist", [folder / "missing"]),
                            ("PATH a symbolic link to nothing", [folder / "dangling"]),
                            ("PATH a symbolic link that loops", [folder / "loop"])]:
        result = run("check_medium.py", *arguments)
        expect(f"{what}: exit status", 2, result.returncode)
        expect(f"{what}: no traceback", False, "Traceback" in result.stderr)


# Malformed programs, made from the built fixtures: each must give a finding,
# exit status 0 or 1, and neither a traceback nor a hang.

def patched(fixture, patch):
    def make(path):
        data = bytearray(pathlib.Path(FIXTURES[fixture]).read_bytes())
        pe = pefile.PE(data=bytes(data), fast_load=True)
        patch(pe, data)
        path.write_bytes(bytes(data))
    return make


def put(data, offset, fmt, *values):
    struct.pack_into(fmt, data, offset, *values)


def resource_offsets(pe):
    """File offsets in the resource directory: the root, the entry of type
    RT_MANIFEST in it, and the manifest's data entry."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[2]
    base = pe.get_offset_from_rva(directory.VirtualAddress)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == 24:
            entry = kind.struct.get_file_offset()
            language = kind.directory.entries[0].directory.entries[0]
            return base, entry, language.data.struct.get_file_offset()
    raise AssertionError("no manifest in the fixture")


def version_offset(pe):
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id == 16:
            return pe.get_offset_from_rva(kind.directory.entries[0].directory.entries[0].data.struct.OffsetToData)
    raise AssertionError("no version record in the fixture")


def optional_header(pe):
    return pe.OPTIONAL_HEADER.get_file_offset()


def loop_to_root(pe, data):
    _, entry, _ = resource_offsets(pe)
    put(data, entry + 4, "<I", 0x80000000)


def past_the_end(pe, data):
    _, entry, _ = resource_offsets(pe)
    put(data, entry + 4, "<I", 0x80000000 | 0x7FFFFF00)


def too_many_entries(pe, data):
    base, _, _ = resource_offsets(pe)
    put(data, base + 12, "<HH", 0xFFFF, 0xFFFF)


def huge_manifest(pe, data):
    _, _, leaf = resource_offsets(pe)
    put(data, leaf + 4, "<I", 0xFFFFFFF0)


def manifest_past_the_end(pe, data):
    _, _, leaf = resource_offsets(pe)
    put(data, leaf, "<I", 0x7FFFFFF0)


def unknown_level(pe, data):
    offset = data.index(b'level="asInvoker"')
    data[offset:offset + 17] = b'level="asinvoker"'


def version_text_not_utf16(pe, data):
    offset = data.index("Example Company".encode("utf-16-le"), version_offset(pe))
    data[offset:offset + 2] = b"\x00\xd8"  # a high surrogate that nothing follows


def version_length_too_long(pe, data):
    put(data, version_offset(pe), "<H", 0xFFFF)


def certificate_past_the_end(pe, data):
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[4]
    put(data, security.get_file_offset(), "<II", len(data) - 4, 0x100000)


def replaced(old, new):
    """A patch that writes NEW, of the same length, over every OLD."""
    def patch(pe, data):
        data[:] = bytes(data).replace(old, new)
    return patch


def machine_type(machine):
    def patch(pe, data):
        put(data, pe.FILE_HEADER.get_file_offset(), "<H", machine)
    return patch


def os_version(major, minor):
    def patch(pe, data):
        put(data, optional_header(pe) + 40, "<HH", major, minor)
    return patch


def alignments(section, file):
    def patch(pe, data):
        put(data, optional_header(pe) + 32, "<II", section, file)
    return patch


def cut_in_optional_header(pe, data):
    del data[optional_header(pe) + 30:]


def short_optional_header(pe, data):
    """One that claims 16 bytes and ends there: past the check's own reads,
    pefile gives up."""
    put(data, pe.FILE_HEADER.get_file_offset() + 16, "<H", 16)
    del data[optional_header(pe) + 16:]


def no_sections(pe, data):
    put(data, pe.FILE_HEADER.get_file_offset() + 2, "<H", 0)


def resources_without_data(pe, data):
    section = next(section for section in pe.sections if section.Name.rstrip(b"\0") == b".rsrc")
    put(data, section.get_file_offset() + 16, "<I", 0)


def header_past_the_end(pe, data):
    put(data, 0x3C, "<I", 0xFFFFFF00)


def pe32_plus_for_i386(pe, data):
    put(data, optional_header(pe), "<H", 0x20B)


def unknown_machine(pe, data):
    put(data, pe.FILE_HEADER.get_file_offset(), "<H", 0x1234)


def too_many_sections(pe, data):
    put(data, pe.FILE_HEADER.get_file_offset() + 2, "<H", 0xFFFF)


def huge_section(pe, data):
    put(data, pe.sections[-1].get_file_offset() + 16, "<I", 0xFFFFFE00)


def huge_headers(pe, data):
    put(data, optional_header(pe) + 60, "<I", 0xFFFFFE00)


def huge_image(pe, data):
    put(data, optional_header(pe) + 56, "<I", 0xFFFFF000)


def larger_than_4_gib(path):
    with open(path, "wb") as file:
        file.write(pathlib.Path(FIXTURES["as_invoker"]).read_bytes())
        file.truncate(5 << 30)  # sparse: nothing of it is written


def group_check_malformed():
    not_a_program = ["error setup-not-a-program", *LAUNCHER_UNSIGNED]
    cases = [
        Case("headers cut", not_a_program, 1, setup=cut("as_invoker", 0x100)),
        Case("MS-DOS header cut", not_a_program, 1, setup=cut("as_invoker", 0x20)),
        Case("Windows header past the end", not_a_program, 1, setup=patched("as_invoker", header_past_the_end)),
        Case("PE32+ header for Intel 386", not_a_program, 1, setup=patched("as_invoker", pe32_plus_for_i386),
             says=[("setup-not-a-program", "contradictory")]),
        Case("unknown machine", not_a_program, 1, setup=patched("as_invoker", unknown_machine)),
        Case("cut inside its optional header", not_a_program, 1, setup=patched("as_invoker", cut_in_optional_header),
             says=[("setup-not-a-program", "ends inside its optional header")]),
        Case("an optional header of 16 bytes", not_a_program, 1, setup=patched("as_invoker", short_optional_header),
             says=[("setup-not-a-program", "its headers cannot be read")]),
        Case("no sections", not_a_program, 1, setup=patched("as_invoker", no_sections),
             says=[("setup-not-a-program", "no sections")]),
        *[Case(f"SectionAlignment 0x{section:x}, FileAlignment 0x{file:x}", not_a_program, 1,
               setup=patched("as_invoker", alignments(section, file)), says=[("setup-not-a-program", "alignments")])
          for section, file in [(0, 0), (0x1000, 0x300), (0x100, 0x200), (0x1000, 0x100), (0x200, 0x100)]],
        Case("more sections than the table holds", not_a_program, 1,
             setup=patched("as_invoker", too_many_sections)),
        Case("huge section", not_a_program, 1, setup=patched("as_invoker", huge_section)),
        Case("huge headers", not_a_program, 1, setup=patched("as_invoker", huge_headers)),
        Case("huge image", not_a_program, 1, setup=patched("as_invoker", huge_image)),
        Case("larger than 4 GiB", not_a_program, 1, setup=larger_than_4_gib, says=[("setup-not-a-program", "4 GiB")]),
        Case("resource directory loops", ["warning damaged-resources", *UNSIGNED], 0,
             setup=patched("as_invoker", loop_to_root), says=[("damaged-resources", "loops")]),
        Case("resource directory points past the end", ["warning damaged-resources", *UNSIGNED], 0,
             setup=patched("as_invoker", past_the_end), says=[("damaged-resources", "outside the program's image")]),
        Case(".rsrc without data in the file", ["error setup-installer-detection", "warning damaged-resources",
                                                 *UNSIGNED], 1, setup=patched("as_invoker", resources_without_data),
             says=[("damaged-resources", "maps that part as zeros")]),
        Case("resource directory with 131,070 entries", ["warning damaged-resources", *UNSIGNED], 0,
             setup=patched("as_invoker", too_many_entries)),
        Case("manifest of 4 GiB", ["error bad-manifest", *UNSIGNED], 1, setup=patched("as_invoker", huge_manifest)),
        Case("manifest past the end", ["error bad-manifest", *UNSIGNED], 1,
             setup=patched("as_invoker", manifest_past_the_end)),
        Case("manifest with an entity", ["error bad-manifest", *UNSIGNED], 1, setup="entity",
             says=[("bad-manifest", "entity")]),
        Case("manifest with an entity-expansion bomb", ["error bad-manifest", *UNSIGNED], 1, setup="entity_bomb"),
        Case("manifest not well-formed", ["error bad-manifest", *UNSIGNED], 1, setup="not_well_formed"),
        Case("manifest with an unknown execution level", ["error bad-manifest", *UNSIGNED], 1,
             setup=patched("as_invoker", unknown_level), says=[("bad-manifest", "'asinvoker'")]),
        Case("version text not valid UTF-16",
             ["note bad-version-record", "error setup-installer-detection", *UNSIGNED], 1,
             setup=patched("version_installer", version_text_not_utf16),
             says=[("bad-version-record", "UTF-16"), ("setup-installer-detection", "ProductName")]),
        Case("version record longer than its resource",
             ["note bad-version-record", "error setup-installer-detection", *UNSIGNED], 1,
             setup=patched("version_installer", version_length_too_long)),
        Case("certificate table past the end", UNSIGNED, 0, setup=patched("as_invoker", certificate_past_the_end),
             says=[("not-signed", "past the end")]),
    ]
    for case in cases:
        case.run()
    # Nor should a file of 5 GiB, sparse or not, stay behind.
    fresh("larger than 4 GiB")

    # Bytes changed at random in the headers and the resources of real
    # fixtures: the check, called as a module, must never raise.
    sys.path.insert(0, OPTIONS.tools)
    import check_medium
    print("case random damage to headers and resources")
    folder = fresh("random damage")
    generator = random.Random(8)
    raised = []
    for fixture in ("as_invoker_version_installer", "require_administrator"):
        original = pathlib.Path(FIXTURES[fixture]).read_bytes()
        pe = pefile.PE(data=original, fast_load=True)
        resources = pe.get_offset_from_rva(pe.OPTIONAL_HEADER.DATA_DIRECTORY[2].VirtualAddress)
        regions = [(0, pe.OPTIONAL_HEADER.SizeOfHeaders), (resources, min(len(original), resources + 2048))]
        for attempt in range(300):
            data = bytearray(original)
            for _ in range(generator.randint(1, 8)):
                start, end = generator.choice(regions)
                data[generator.randrange(start, end)] = generator.randrange(256)
            lay_out(folder, setup=None)
            copy(FIXTURES[fixture], folder / "SETUP32" / "setup.exe").write_bytes(bytes(data))
            try:
                result = check_medium.check(str(folder))
                result.report()
                json.dumps(result.as_json())
            except Exception as error:  # what the check must never let out
                raised.append(f"{fixture} #{attempt}: {error!r}")
    expect("damaged programs on which the check raised", [], raised[:5])


def snapshot(folder):
    state = {}
    for path in sorted(folder.rglob("*")):
        info = path.lstat()
        content = hashlib.sha256(path.read_bytes()).hexdigest() if path.is_file() else None
        state[str(path.relative_to(folder))] = (content, info.st_mode, info.st_size, info.st_mtime_ns,
                                                info.st_ctime_ns)
    info = folder.lstat()
    state["."] = (None, info.st_mode, None, info.st_mtime_ns, info.st_ctime_ns)
    return state


def changes(before, after):
    """The paths whose state differs between two snapshots."""
    return sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))


def group_check_leaves_medium_unchanged():
    print("case the check leaves the medium unchanged")
    folder = fresh("unchanged")
    lay_out(folder, setup="as_invoker_version_installer")
    copy(FIXTURES["version_plain"], folder / "Setup32" / "Setup.exe")
    patched("as_invoker", loop_to_root)(folder / "SETUP32" / "damaged.exe")
    (folder / "README.TXT").write_text("read me\r\n")
    before = snapshot(folder)
    for arguments in ([folder], ["--json", folder], [folder / "START.EXE"]):
        run("check_medium.py", *arguments)
    expect("files whose bytes, mode, size or times changed", [], changes(before, snapshot(folder)))


def make_medium(*arguments, env=None):
    result = run("make_medium.py", *arguments, env=env)
    print("    " + "\n    ".join((result.stdout + result.stderr).splitlines()))
    return result


def tree(folder):
    return {str(path.relative_to(folder)): path.read_bytes() if path.is_file() else None
            for path in sorted(folder.rglob("*"))}


def setup_folder(folder, fixture):
    copy(FIXTURES[fixture], folder / "setup.exe")
    (folder / "Data").mkdir()
    (folder / "Data" / "ReadMe.txt").write_text("data\r\n")
    return folder


def group_make_medium_layout():
    print("case the built launcher, a label")
    work = fresh("make_medium layout")
    setup = setup_folder(work / "setup", "as_invoker")
    out = work / "medium"
    result = make_medium("--setup", setup, "--out", out, "--label", "Example Disc")
    expect("exit status", 0, result.returncode)
    expect("findings it reports", UNSIGNED, report_findings(result.stdout))
    expected = {"START.EXE": pathlib.Path(OPTIONS.launcher).read_bytes(),
                "autorun.inf": b"[autorun]\r\nopen=START.EXE\r\nicon=START.EXE\r\nlabel=Example Disc\r\n",
                "SETUP32": None}
    expected.update({f"SETUP32/{name}": content for name, content in tree(setup).items()})
    expect("the medium", sorted(expected.items()), sorted(tree(out).items()))
    expect("nothing else beside it", ["medium", "setup"], sorted(os.listdir(work)))

    # The exit status is the check's.
    for what, name, fixture, status, findings in [
        ("a launcher name that Windows elevates", "INSTALL.EXE", "require_administrator", 0,
         ["note launcher-elevates", "warning setup-requires-administrator", *UNSIGNED]),
        ("a setup program that will not start", "START.EXE", "require_administrator", 1,
         ["error setup-requires-administrator", *UNSIGNED]),
        ("a label and a name outside ASCII", "Stärt.exe", "as_invoker", 0,
         ["warning launcher-name-not-ascii", *UNSIGNED]),
    ]:
        print(f"case {what}")
        work = fresh(f"make_medium {what}")
        setup = setup_folder(work / "setup", fixture)
        out = work / "medium"
        result = make_medium("--setup", setup, "--out", out, "--launcher", OPTIONS.launcher,
                             "--launcher-name", name, "--label", "Disque été")
        expect("exit status", status, result.returncode)
        expect("findings it reports", sorted(findings), report_findings(result.stdout))
        expect("the launcher", pathlib.Path(OPTIONS.launcher).read_bytes(), (out / name).read_bytes())


def group_make_medium_refusals():
    work = fresh("make_medium refusals")
    setup = setup_folder(work / "setup", "as_invoker")
    empty_setup = work / "no setup"
    empty_setup.mkdir()
    occupied = work / "occupied"
    occupied.mkdir()
    (occupied / "keep.txt").write_text("keep me")
    existing_iso = work / "existing.iso"
    existing_iso.write_bytes(b"keep me")
    linked = setup_folder(work / "setup with a link", "as_invoker")
    (linked / "Data" / "loop").symlink_to("..")
    piped = setup_folder(work / "setup with a pipe", "as_invoker")
    os.mkfifo(piped / "Data" / "pipe")
    long_named = setup_folder(work / "setup with a long name", "as_invoker")
    (long_named / ("n" * 100 + ".txt")).write_text("too long for Joliet\r\n")
    pipe_launcher = work / "pipe.exe"
    os.mkfifo(pipe_launcher)
    # An xorriso that fails once the medium is laid out: nothing may stay.
    failing = work / "failing xorriso"
    failing.mkdir()
    (failing / "xorriso").write_text("#!/bin/sh\nexit 1\n")
    (failing / "xorriso").chmod(0o755)
    failing_path = dict(os.environ, PATH=f"{failing}{os.pathsep}{os.environ['PATH']}")
    new = ["--out", work / "new"]
    # What may change: nothing, or where the medium was laid out and then
    # removed, the times of the folder it was laid out in.
    for what, arguments, env, *changed in [
        ("a folder that is not empty", ["--setup", setup, "--out", occupied], None),
        ("a medium inside the setup folder", ["--setup", setup, "--out", setup / "medium"], None),
        ("a medium in a folder that does not exist", ["--setup", setup, "--out", work / "none" / "medium"], None),
        ("a setup folder without setup.exe", ["--setup", empty_setup, *new], None),
        ("a setup folder with a symbolic link", ["--setup", linked, *new], None),
        ("a setup folder with a named pipe", ["--setup", piped, *new], None),
        ("a launcher that does not exist", ["--setup", setup, *new, "--launcher", work / "none.exe"], None),
        ("a launcher that is a named pipe", ["--setup", setup, *new, "--launcher", pipe_launcher], None),
        *[(f"launcher name {name!r}", ["--setup", setup, *new, "--launcher-name", name], None)
          for name in ["a\\b.exe", "CON", "readme.txt", ".exe", " x.exe"]],
        *[(f"launcher name {name!r}, a device", ["--setup", setup, *new, "--launcher-name", name], None)
          for name in ["con.exe", "Lpt1.Exe", "nul.tar.exe"]],
        ("an ISO inside the medium", ["--setup", setup, *new, "--iso", work / "new" / "m.iso"], None),
        ("an ISO that exists", ["--setup", setup, *new, "--iso", existing_iso], None),
        ("an ISO with a name longer than Joliet keeps", ["--setup", long_named, *new, "--iso", work / "m.iso"], None),
        ("xorriso failing", ["--setup", setup, *new, "--iso", work / "m.iso"], failing_path, "."),
        ("a label of two lines", ["--setup", setup, *new, "--label", "a\nb"], None),
    ]:
        print(f"case {what}")
        before = snapshot(work)
        result = make_medium(*arguments, env=env)
        expect("exit status", 2, result.returncode)
        for words, text in [("symbolic link", "is a symbolic link"), ("named pipe", "is a named pipe"),
                            ("a device", "is a device name"), ("exists", "exists already")]:
            if words in what:
                expect(f"the message says {text!r}", True, text in result.stderr)
        expect("a message, no traceback", (True, False), ("make_medium.py: " in result.stderr,
                                                         "Traceback" in result.stderr))
        expect("what changed", changed, changes(before, snapshot(work)))
    remove_pipes([work])


def joliet_tree(iso):
    """{path: bytes or None for a folder} from the image's Joliet tree, and
    its ISO 9660 volume ID."""
    data = pathlib.Path(iso).read_bytes()
    sector = 16
    joliet_root = volume = None
    while data[sector * 2048] != 255:
        descriptor = data[sector * 2048:(sector + 1) * 2048]
        if descriptor[0] == 1:
            volume = descriptor[40:72].decode("ascii").rstrip()
        if descriptor[0] == 2 and descriptor[88:91] in (b"%/@", b"%/C", b"%/E"):
            joliet_root = descriptor[156:190]
        sector += 1
    files = {}

    def walk(record, prefix):
        extent, length = struct.unpack_from("<I", record, 2)[0], struct.unpack_from("<I", record, 10)[0]
        offset, end = extent * 2048, extent * 2048 + length
        while offset < end:
            size = data[offset]
            if size == 0:
                offset = (offset // 2048 + 1) * 2048
                continue
            entry = data[offset:offset + size]
            name = entry[33:33 + entry[32]]
            if name not in (b"\0", b"\1"):
                name = name.decode("utf-16-be").split(";")[0]
                path = prefix + name
                if entry[25] & 2:
                    files[path] = None
                    walk(entry, path + "/")
                else:
                    start, count = struct.unpack_from("<I", entry, 2)[0], struct.unpack_from("<I", entry, 10)[0]
                    files[path] = data[start * 2048:start * 2048 + count]
            offset += size

    walk(joliet_root, "")
    return files, volume


def group_make_medium_iso():
    print("case an ISO image with Joliet names")
    work = fresh("make_medium iso")
    setup = setup_folder(work / "setup", "as_invoker")
    # Longer than the 64 characters of plain Joliet: kept whole all the same.
    long_name = "A Read Me File With A Name Longer Than The Sixty-Four Characters Of Plain Joliet.txt"
    (setup / "Data" / long_name).write_text("x")
    iso = work / "medium.iso"
    result = make_medium("--setup", setup, "--out", work / "medium", "--launcher", OPTIONS.launcher,
                         "--label", "Example Disc", "--iso", iso)
    expect("exit status", 0, result.returncode)
    files, volume = joliet_tree(iso)
    expect("volume ID", "EXAMPLE_DISC", volume)
    expect("the Joliet tree is the medium, letter case kept", sorted(tree(work / "medium").items()),
           sorted(files.items()))
    expect("the listing it prints names setup.exe in its case", True, "'/SETUP32/setup.exe'" in result.stdout)
    expect(f"a name of {len(long_name)} characters kept whole", True, f"SETUP32/Data/{long_name}" in files)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--fixture", action="append", default=[])
    groups = {
        "check.programs": group_check_programs,
        "check.launchers": group_check_launchers,
        "check.malformed": group_check_malformed,
        "check.leaves_medium_unchanged": group_check_leaves_medium_unchanged,
        "make_medium.layout": group_make_medium_layout,
        "make_medium.refusals": group_make_medium_refusals,
        "make_medium.iso": group_make_medium_iso,
    }
    parser.add_argument("group", choices=sorted(groups))
    OPTIONS = parser.parse_args()
    FIXTURES.update(item.split("=", 1) for item in OPTIONS.fixture)
    groups[OPTIONS.group]()
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
