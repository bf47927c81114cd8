#!/usr/bin/env bash
# Builds the launcher, lays out a sample medium in build/demo/ and starts the
# launcher there under Wine, then prints what the setup program received.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32
/usr/bin/python3 scripts/demo.py build/win32/start.exe build/win32/tests/stand_in/setup_stand_in.exe build/demo
