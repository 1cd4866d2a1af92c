#!/usr/bin/env bash
# Runs the whole suite (the tests of ./test.sh, ci preset) RUNS times in a row on a saturated machine: stress-ng keeps twice as many CPU workers busy as
# there are cores this script may use. A test that fails here depends on timing; fix it at its
# cause (wait for a condition, not for a wall-clock margin).
#
#   scripts/stress-test.sh [RUNS]        (default 5; build/ci must be built already)
#   taskset -c 0,1 scripts/stress-test.sh 5   (the cores given are the ones saturated)
#
# Exits non-zero if any run had a failing test; the failing tests of each run are listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-5}
cores=$(nproc)
[ -f build/ci/CTestTestfile.cmake ] || { echo "stress-test: build build/ci first (./test.sh)" >&2; exit 2; }
bash scripts/install-deps.sh --test  # stress-ng is in the test set

# stress-ng inherits this script's CPU affinity, so the workers load exactly the cores we test on.
stress-ng --cpu $((2 * cores)) --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT

export CTEST_OUTPUT_ON_FAILURE=1
log=$(mktemp -t vardel-stress.XXXXXX)
failed_runs=0
summary=()
for run in $(seq 1 "$runs"); do
  failures=()
  for preset in ci; do
    start=$(date +%s)
    if ctest --preset "$preset" -j $((4 * cores)) >"$log" 2>&1; then  # as ./test.sh runs them
      result=passed
    else
      result=FAILED
      # CTest lists them as "<tab>108 - name (Failed)"; a run that failed without a list still counts.
      mapfile -t names < <(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$log")
      [ ${#names[@]} -gt 0 ] || names=("(see the log)")
      failures+=("${names[@]/#/$preset:}")
      cp "$log" "build/stress-run$run-$preset.log"
    fi
    echo "stress-test: run $run/$runs, $preset: $result in $(($(date +%s) - start)) s"
  done
  if [ ${#failures[@]} -gt 0 ]; then
    failed_runs=$((failed_runs + 1))
    summary+=("run $run: ${failures[*]} (output in build/stress-run$run-*.log)")
  fi
done
rm -f "$log"

echo "stress-test: $runs runs with stress-ng --cpu $((2 * cores)) on $cores cores, $failed_runs with a failing test"
for line in "${summary[@]}"; do echo "  $line"; done
[ "$failed_runs" -eq 0 ]
