#!/usr/bin/env bash
# Runs each fuzz target for longer than the tests do (SECONDS each, default
# 600) and merges what it found that adds coverage into the committed
# corpus under tests/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

for target in setup_command_line program_name; do
  corpus=tests/fuzz/corpus/$target
  found=$(mktemp -d)
  echo "== $target: $seconds s"
  "build/fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=600 \
    -print_final_stats=1 "$found" "$corpus" 2>&1 | grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)|ERROR'
  "build/fuzz/tests/fuzz/${target}_fuzz" -merge=1 -max_len=600 "$corpus" "$found" 2>&1 | grep -E 'MERGE-OUTER: [0-9]+ new files' || true
  rm -rf "$found"
  echo "corpus: $(ls "$corpus" | wc -l) files, $(du -sb "$corpus" | cut -f1) bytes"
done
