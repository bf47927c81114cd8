#!/usr/bin/env python3
"""End-to-end cases: the real launcher under Wine, with the stand-in as its
setup program. Each case lays out a fresh folder of its own, starts the
launcher the way the case names, and compares every program start that the
stand-ins recorded, and the launcher's exit code, with what was expected."""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import time

from wine_prefix import WinePrefix, loaded_modules, windows_path

# The drivers' shared way of reporting, one folder up.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from expectations import expect, fresh_folder, verdict  # noqa: E402

REPORT_VARIABLE = "SETUP_STAND_IN_REPORT"
LINGER_VARIABLE = "SETUP_STAND_IN_LINGER_MS"
STARTF_USESHOWWINDOW = 0x1
# A start that is coming is recorded well within this time, so a report that
# has not changed for so long holds every start there will be.
QUIET_SECONDS = 2.0


def parse_report(text):
    """The records in a stand-in report, and how many starts finished."""
    records = []
    for block in text.split("started\n")[:-1]:
        record = {"argv": []}
        for line in block.splitlines():
            if line == "finished":
                continue
            key, _, value = line.partition("=")
            if key.startswith("argv["):
                record["argv"].append(value)
            elif key == "startup_flags":
                record["show_window_given"] = bool(int(value, 16) & STARTF_USESHOWWINDOW)
            else:
                record[key] = value
        records.append(record)
    return records, text.count("finished\n")


def setup_start(launcher_folder, current_directory):
    """What the setup program sees when started from LAUNCHER_FOLDER (a
    Windows path ending in a backslash)."""
    program = launcher_folder + "SETUP32\\setup.exe"
    return {
        "command_line": f'"{program}" -SMS -r',
        "argv": [program, "-SMS", "-r"],
        "current_directory": current_directory,
        "show_window_given": True,
        "show_window": "5",
    }


class Case:
    def __init__(self, name, work, prefix, launcher, stand_in, startup_probe=None):
        self.name = name
        self.startup_probe = startup_probe
        self.folder = fresh_folder(pathlib.Path(work) / name)
        self.prefix = prefix
        self.launcher = pathlib.Path(launcher)
        self.stand_in = pathlib.Path(stand_in)
        self.report = self.folder / "report.txt"
        self.windows_version = None

    def lay_out_medium(self, relative, launcher_name="start.exe", setup="present"):
        """A medium folder holding the launcher and, unless SETUP says
        otherwise, SETUP32/setup.exe. A decoy setup.exe lies beside the
        launcher in every case: it must never be started."""
        medium = self.folder / relative
        medium.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.launcher, medium / launcher_name)
        shutil.copyfile(self.stand_in, medium / "setup.exe")
        if setup != "absent":
            (medium / "SETUP32").mkdir()
        if setup == "present":
            shutil.copyfile(self.stand_in, medium / "SETUP32" / "setup.exe")
        return medium

    def lay_out_decoys(self, folder):
        """A SETUP32/setup.exe below FOLDER, for a folder the launcher must
        not look in (its current directory)."""
        (folder / "SETUP32").mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.stand_in, folder / "SETUP32" / "setup.exe")

    def start(self, arguments, cwd, linger_ms=None):
        env = {REPORT_VARIABLE: windows_path(self.report)}
        if linger_ms is not None:
            env[LINGER_VARIABLE] = str(linger_ms)
        return self.prefix.run(arguments, cwd=cwd, log=self.folder / "wine.log", extra_env=env)

    def read_report(self):
        return parse_report(self.report_text())

    def report_text(self):
        return self.report.read_text("latin-1") if self.report.exists() else ""

    def wait_until_quiet(self, starts, seconds=30.0):
        """The report once it holds STARTS records or more and has then not
        changed for QUIET_SECONDS, or as it is after SECONDS: so a start
        beyond the expected ones is counted too."""
        deadline = time.monotonic() + seconds
        text, changed = self.report_text(), time.monotonic()
        report = parse_report(text)
        while time.monotonic() < deadline:
            time.sleep(0.1)
            now_text = self.report_text()
            if now_text != text:
                text, changed = now_text, time.monotonic()
                report = parse_report(text)
            elif len(report[0]) >= starts and time.monotonic() - changed >= QUIET_SECONDS:
                break
        return report

    def wait_for_report(self, starts, finished, seconds=30.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            records, done = self.read_report()
            if len(records) >= starts and done >= finished:
                return records, done
            time.sleep(0.1)
        return self.read_report()

    expect = staticmethod(expect)

    def check_starts(self, exit_code, expected_starts):
        self.expect("launcher exit code", 0, exit_code)
        records, _ = self.wait_until_quiet(len(expected_starts))
        self.expect("programs started", len(expected_starts), len(records))
        if self.windows_version:
            expected_starts = [dict(start, windows_version=self.windows_version) for start in expected_starts]
        for i, (expected, actual) in enumerate(zip(expected_starts, records)):
            for key in expected:
                self.expect(f"start {i + 1}: {key}", expected[key], actual.get(key))


def case_spaces_in_path(c):
    medium = c.lay_out_medium("Program Files/Some Folder")
    exit_code, _ = c.start([windows_path(medium / "start.exe")], cwd=c.folder)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(c.folder))])


def case_drive_root(c):
    medium = c.lay_out_medium("medium", launcher_name="START.EXE")
    c.prefix.map_drive("e", medium)
    exit_code, _ = c.start(["E:\\START.EXE"], cwd=c.folder)
    c.check_starts(exit_code, [setup_start("E:\\", windows_path(c.folder))])


def case_long_name_with_dots(c):
    name = "my.setup.launcher.for.the.first.disk.exe"
    medium = c.lay_out_medium("disk one", launcher_name=name)
    exit_code, _ = c.start([windows_path(medium / name)], cwd=c.folder)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(c.folder))])


def case_own_arguments(c):
    medium = c.lay_out_medium("medium")
    arguments = ["/x", "SETUP32\\other.exe", "-SMS", "-r", "with space", '"']
    exit_code, _ = c.start([windows_path(medium / "start.exe"), *arguments], cwd=c.folder)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(c.folder))])


def case_started_minimised(c):
    # First, that "start /min" really asks for a minimised window: the
    # stand-in started the same way records the show state it was given.
    control = c.folder / "control.exe"
    shutil.copyfile(c.stand_in, control)
    c.start(["start", "/wait", "/min", windows_path(control)], cwd=c.folder)
    records, _ = c.wait_for_report(1, 0)
    c.expect("show state that start /min asks for (SW_SHOWMINIMIZED)", "2",
             records[0].get("show_window") if records else None)
    c.report.unlink(missing_ok=True)

    medium = c.lay_out_medium("medium")
    exit_code, _ = c.start(["start", "/wait", "/min", windows_path(medium / "start.exe")], cwd=c.folder)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(c.folder))])


def case_other_current_directory(c):
    medium = c.lay_out_medium("medium")
    elsewhere = c.folder / "elsewhere"
    c.lay_out_decoys(elsewhere)
    exit_code, _ = c.start([windows_path(medium / "start.exe")], cwd=elsewhere)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(elsewhere))])


def case_no_setup_folder(c):
    medium = c.lay_out_medium("medium", setup="absent")
    c.lay_out_decoys(c.folder)
    exit_code, _ = c.start([windows_path(medium / "start.exe")], cwd=c.folder)
    c.check_starts(exit_code, [])


def case_empty_setup_folder(c):
    medium = c.lay_out_medium("medium", setup="empty")
    c.lay_out_decoys(c.folder)
    exit_code, _ = c.start([windows_path(medium / "start.exe")], cwd=c.folder)
    c.check_starts(exit_code, [])


def case_setup_runs_on_after_launcher(c):
    medium = c.lay_out_medium("medium")
    linger_ms = 6000
    exit_code, seconds = c.start([windows_path(medium / "start.exe")], cwd=c.folder, linger_ms=linger_ms)
    records, finished_when_launcher_ended = c.wait_for_report(1, 0)
    print(f"  launcher ended after {seconds:.2f} s; the setup program lingers {linger_ms / 1000:.0f} s")
    c.expect("setup program started", 1, len(records))
    c.expect("setup program still running when the launcher had ended", 0, finished_when_launcher_ended)
    _, finished = c.wait_for_report(1, 1, seconds=linger_ms / 1000 + 30)
    c.expect("setup program finished on its own later", 1, finished)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(c.folder))])


def lay_out_folder_of_length(c, length):
    """A medium whose launcher folder, as Windows shows it with its final
    backslash, is LENGTH characters long."""
    base = windows_path(c.folder) + "\\"
    parts, remaining = [], length - len(base)
    # Names of at most 200 characters, each with its backslash.
    while remaining > 0:
        part = min(remaining, 201)
        parts.append("d" * (part - 1))
        remaining -= part
    assert all(parts), "folder name too short to lay out"
    medium = c.lay_out_medium("/".join(parts))
    assert len(windows_path(medium)) + 1 == length
    return medium


def case_longest_folder_that_windows_starts_from(c):
    # The setup program's path is then 259 characters, the most that Windows
    # starts a program from.
    medium = lay_out_folder_of_length(c, 242)
    exit_code, _ = c.start([windows_path(medium / "start.exe")], cwd=c.folder)
    c.check_starts(exit_code, [setup_start(windows_path(medium) + "\\", windows_path(c.folder))])


def case_folder_one_character_too_long_for_windows(c):
    medium = lay_out_folder_of_length(c, 243)
    exit_code, _ = c.start([windows_path(medium / "start.exe")], cwd=c.folder)
    c.check_starts(exit_code, [])


def case_loads_only_system_modules(c):
    # No setup folder, so the log holds the launcher's process alone.
    medium = c.lay_out_medium("medium", setup="absent")
    launcher = windows_path(medium / "start.exe")
    exit_code, _ = c.prefix.run([launcher], cwd=c.folder, log=c.folder / "wine.log",
                                extra_env={"WINEDEBUG": "+loaddll"})
    c.expect("launcher exit code", 0, exit_code)
    loaded = loaded_modules((c.folder / "wine.log").read_text("latin-1"))
    c.expect("modules loaded", ["start.exe", "kernelbase.dll", "kernel32.dll"], loaded)


def case_startup_calls_winmain_as_the_system_does(c):
    # The launcher's start-up, in a probe whose WinMain records its arguments.
    folder = c.folder / "probe dir"
    folder.mkdir()
    probe = folder / "probe.exe"
    shutil.copyfile(c.startup_probe, probe)
    report = c.folder / "probe.txt"
    ways = [
        ("quoted name with a space, arguments", [windows_path(probe), "a", "b c"], 'a "b c"', "10"),
        ("no arguments, no show state asked for", [windows_path(probe)], "", "10"),
        ("start /min", ["start", "/wait", "/min", windows_path(probe), "x"], "x", "2"),
    ]
    for what, arguments, expected_arguments, expected_show in ways:
        report.unlink(missing_ok=True)
        exit_code, _ = c.prefix.run(arguments, cwd=c.folder, log=c.folder / "wine.log",
                                    extra_env={"STARTUP_PROBE_REPORT": windows_path(report)})
        received = dict(line.partition("=")[::2] for line in report.read_text("latin-1").splitlines()) \
            if report.exists() else {}
        c.expect(f"{what}: process exit code (WinMain's result)", 42, exit_code)
        c.expect(f"{what}: what WinMain received", {
            "instance_is_image_base": "1",
            "previous_instance": "0",
            "arguments": expected_arguments,
            "show": expected_show,
        }, received)


def case_medium_made_by_make_medium(c):
    # A medium as a publisher makes it: tools/make_medium.py lays it out
    # around the stand-in with an asInvoker manifest (MEDIUM_STAND_IN), and
    # its check finds nothing that stops the start.
    setup = c.folder / "setup"
    setup.mkdir()
    shutil.copyfile(os.environ["MEDIUM_STAND_IN"], setup / "setup.exe")
    medium = c.folder / "medium"
    tool = pathlib.Path(__file__).resolve().parents[2] / "tools" / "make_medium.py"
    made = subprocess.run([sys.executable, str(tool), "--setup", str(setup), "--out", str(medium),
                           "--launcher", str(c.launcher), "--label", "Example"],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    print("  " + "\n  ".join((made.stdout + made.stderr).splitlines()))
    c.expect("make_medium.py exit status", 0, made.returncode)
    c.expect("the medium's root", ["SETUP32", "START.EXE", "autorun.inf"],
             sorted(path.name for path in medium.iterdir()) if medium.is_dir() else None)
    c.prefix.map_drive("e", medium)
    exit_code, _ = c.start(["E:\\START.EXE"], cwd=c.folder)
    c.check_starts(exit_code, [setup_start("E:\\", windows_path(c.folder))])


# What the setup program then sees of the system: GetVersionEx's numbers
# (NT-based systems past 8 report 6.2 to a program without a manifest).
WINDOWS_VERSIONS = {
    "win95": "4.0, platform 1",
    "win98": "4.10, platform 1",
    "winxp": "5.1, platform 2",
    "win7": "6.1, platform 2",
    "win10": "6.2, platform 2",
}


CASES = {name[len("case_"):]: function for name, function in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--stand-in", required=True)
    parser.add_argument("--startup-probe")
    parser.add_argument("--windows-version")
    parser.add_argument("case", choices=sorted(CASES))
    options = parser.parse_args()

    prefix = WinePrefix(options.prefix)
    case = Case(options.case, options.work, prefix, options.launcher, options.stand_in, options.startup_probe)
    print(f"case {options.case}, launcher {options.launcher}")
    if options.windows_version:
        prefix.set_windows_version(options.windows_version)
        case.windows_version = WINDOWS_VERSIONS[options.windows_version]
    CASES[options.case](case)
    return verdict()


if __name__ == "__main__":
    sys.exit(main())
