#!/usr/bin/env bash
# Builds every preset with warnings as errors and runs all of its tests
# through CTest; ends with one line that sums them up.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

presets=(host win32 win32-clang fuzz)
passed=0
failed=0
status=0
for preset in "${presets[@]}"; do
  echo "== $preset"
  if ! cmake --preset "$preset" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null \
     || ! cmake --build --preset "$preset"; then
    echo "$preset: build failed"
    status=1
    continue
  fi
  log=build/$preset/ctest.log
  ctest --preset "$preset" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    status=1
    continue
  fi
  total=${summary##* }
  bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
done

echo "total: $passed passed, $failed failed"
exit $status
