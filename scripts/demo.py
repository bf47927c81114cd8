#!/usr/bin/env python3
"""Lays out a sample medium, starts the launcher on it under Wine and prints
what the stand-in setup program received."""

import pathlib
import shutil
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "wine"))
from wine_prefix import WinePrefix, windows_path  # noqa: E402


def main(launcher, stand_in, demo):
    demo = pathlib.Path(demo).resolve()
    medium = demo / "medium"
    if medium.exists():
        shutil.rmtree(medium)
    (medium / "SETUP32").mkdir(parents=True)
    shutil.copyfile(launcher, medium / "start.exe")
    shutil.copyfile(stand_in, medium / "SETUP32" / "setup.exe")
    report = demo / "report.txt"
    report.unlink(missing_ok=True)

    prefix = WinePrefix(demo / "prefix")
    print(f"making a Wine prefix in {prefix.path} ...")
    prefix.create()
    try:
        print(f"medium: {medium}")
        for path in sorted(medium.rglob("*")):
            print(f"  {path.relative_to(medium)}")
        exit_code, seconds = prefix.run([windows_path(medium / "start.exe"), "ignored", "arguments"],
                                        cwd=demo, log=demo / "wine.log",
                                        extra_env={"SETUP_STAND_IN_REPORT": windows_path(report)})
        print(f"start.exe ignored arguments -> exit code {exit_code} after {seconds:.2f} s")
        deadline = time.monotonic() + 30
        while not (report.exists() and report.read_text("latin-1").endswith("started\n")):
            if time.monotonic() > deadline:
                print("the setup program was not started")
                return 1
            time.sleep(0.1)
        print("the setup program received:")
        for line in report.read_text("latin-1").splitlines():
            print(f"  {line}")
    finally:
        prefix.stop()
    return 0 if exit_code == 0 else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
