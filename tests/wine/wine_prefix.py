"""A 32-bit Wine prefix of the tests' own, and ways to run programs in it."""

import os
import pathlib
import shutil
import subprocess
import time


class WinePrefix:
    def __init__(self, path):
        self.path = pathlib.Path(path).resolve()

    def environment(self, extra=None):
        env = dict(os.environ)
        env.update(
            WINEPREFIX=str(self.path),
            WINEARCH="win32",
            WINEDEBUG=env.get("WINEDEBUG", "-all"),
            # No installer dialogs for the .NET and HTML engines.
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )
        # Nothing here is meant to be seen: Wine draws for no display.
        env.pop("DISPLAY", None)
        env.update(extra or {})
        return env

    def create(self):
        if self.path.exists():
            shutil.rmtree(self.path)
        self.path.mkdir(parents=True)
        # Keeps the server up between cases, and lets it end by itself
        # should the cleanup never run. It must not hold the caller's output
        # open, or a test runner waits for it to end.
        subprocess.run(["wineserver", "-p30"], env=self.environment(), check=True, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot", "--init"], env=self.environment(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.environment(), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def map_drive(self, letter, folder):
        link = self.path / "dosdevices" / (letter.lower() + ":")
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(pathlib.Path(folder).resolve())

    def set_windows_version(self, version):
        subprocess.run(["winecfg", "-v", version], env=self.environment(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def run(self, arguments, cwd, log, extra_env=None, timeout=60):
        """Runs `wine ARGUMENTS`; returns (exit code, seconds it took)."""
        started = time.monotonic()
        with open(log, "wb") as output:
            # Output to a file, not a pipe: a started child could hold a pipe
            # open and make this wait for it too.
            result = subprocess.run(["wine", *arguments], cwd=cwd, env=self.environment(extra_env),
                                    stdin=subprocess.DEVNULL, stdout=output, stderr=output,
                                    timeout=timeout)
        return result.returncode, time.monotonic() - started


def loaded_modules(log_text):
    """The file names of the modules in a WINEDEBUG=+loaddll log, in load order."""
    names = []
    for line in log_text.splitlines():
        if ":loaddll:" in line and 'Loaded L"' in line:
            path = line.split('L"', 1)[1].split('"', 1)[0].replace("\\\\", "\\")
            names.append(path.rsplit("\\", 1)[-1].lower())
    return names


def windows_path(unix_path):
    """The path as Wine's Z: drive shows it."""
    return "Z:" + str(pathlib.Path(unix_path).resolve()).replace("/", "\\")
