#!/usr/bin/python3
"""Times starting the launcher under Wine and prints a table.

Over RUNS paired runs (default 40), in a fresh prefix, a timer inside Wine
starts in each run, in a shuffled order: the launcher on a medium with no
SETUP32 folder (so it does all its work and starts nothing), a no-op image
on the launcher's own start-up, and the same launcher code on the
toolchain's default run-time. It prints the median wall time of each, the
median of the launcher's ratio to each of the other two within a run, the
modules each loads, and the image sizes of both toolchains.

    bench-launch.py [RUNS]

It configures and builds what it needs."""

import pathlib
import shutil
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "wine"))
from wine_prefix import WinePrefix, loaded_modules, windows_path  # noqa: E402

IMAGES = {
    "launcher": "start.exe",
    "no-op, same start-up": "bench/noop.exe",
    "launcher, default run-time": "bench/start_default_runtime.exe",
}


def build(preset, *targets):
    subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", preset, "--target", *targets],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def main(runs):
    # The runs use the GCC images; of the clang ones only the sizes are shown.
    build("win32", "start", "noop", "start_default_runtime", "launch_timer")
    build("win32-clang", "start", "start_default_runtime")
    work = ROOT / "build" / "bench"
    if work.exists():
        shutil.rmtree(work)
    medium = work / "medium"
    medium.mkdir(parents=True)
    programs = {}
    for label, relative in IMAGES.items():
        target = medium / pathlib.Path(relative).name
        shutil.copyfile(ROOT / "build" / "win32" / relative, target)
        programs[label] = windows_path(target)

    prefix = WinePrefix(work / "prefix")
    prefix.create()
    try:
        modules = {}
        for label, program in programs.items():
            log = work / "loaddll.log"
            prefix.run([program], cwd=work, log=log, extra_env={"WINEDEBUG": "+loaddll"})
            modules[label] = loaded_modules(log.read_text("latin-1"))
        # The starts are timed from inside Wine, so that what Wine's own
        # front end costs on the host is not part of them.
        timer = work / "launch_timer.exe"
        shutil.copyfile(ROOT / "build" / "win32" / "bench" / "launch_timer.exe", timer)
        labels = list(programs)
        output = work / "times.txt"
        code, _ = prefix.run([windows_path(timer), str(runs + 1), *programs.values()], cwd=work, log=output,
                             timeout=600)
        if code != 0:
            raise SystemExit(f"the timer failed: {output.read_text()}")
        times = {label: [] for label in labels}
        for line in output.read_text().splitlines():
            fields = line.split()
            if len(fields) != 4 or not fields[0].isdigit():
                continue
            run, index, ms, exit_code = int(fields[0]), int(fields[1]), float(fields[2]), int(fields[3])
            if exit_code != 0:
                raise SystemExit(f"{labels[index]} ended with {exit_code}")
            if run > 0:  # the first round warms the caches
                times[labels[index]].append(ms / 1000)
    finally:
        prefix.stop()

    median = {label: statistics.median(values) for label, values in times.items()}
    print(f"{runs} paired runs under {subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.strip()}")
    print()
    print("| image | median ms | quartiles ms | fastest ms | launcher / this, median of pairs | modules loaded |")
    print("|---|---:|---:|---:|---:|---|")
    for label in programs:
        low, _, high = statistics.quantiles(times[label], n=4)
        ratio = statistics.median(a / b for a, b in zip(times["launcher"], times[label]))
        print(f"| {label} | {median[label] * 1000:.1f} | {low * 1000:.1f} to {high * 1000:.1f} "
              f"| {min(times[label]) * 1000:.1f} | {ratio:.3f} | {', '.join(modules[label])} |")
    print()
    print("| toolchain | launcher bytes | default run-time bytes |")
    print("|---|---:|---:|")
    for preset in ("win32", "win32-clang"):
        build_dir = ROOT / "build" / preset
        print(f"| {preset} | {(build_dir / 'start.exe').stat().st_size} "
              f"| {(build_dir / 'bench' / 'start_default_runtime.exe').stat().st_size} |")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 40)
