"""What the end-to-end test drivers share: every check prints what it
expected and what it got, a run fails when any check differed, and each case
works in a fresh folder of its own."""

import pathlib
import shutil

failures = []


def expect(what, expected, actual, shown=lambda value: value):
    """Prints WHAT, expected against actual (each through SHOWN), and counts
    a difference as a failure."""
    print(f"  {what}:\n    expected: {shown(expected)!r}\n    actual:   {shown(actual)!r}")
    if expected != actual:
        failures.append(what)


def fail(what):
    """Counts WHAT as a failure that expect could not show."""
    failures.append(what)


def verdict():
    """The run's exit status, after a last line that says what failed."""
    if failures:
        print("FAILED: " + ", ".join(failures))
        return 1
    print("passed")
    return 0


def fresh_folder(path):
    """PATH as a new, empty folder: whatever an earlier run left is removed."""
    folder = pathlib.Path(path)
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    return folder
