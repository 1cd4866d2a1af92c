#!/usr/bin/env bash
# Installs what is missing, builds the ci preset, runs every test through CTest, then builds the
# unit tests once more under AddressSanitizer + UBSan and runs them. The test fixtures start their
# own servers (redis-server, HTTP peers); nothing is started by hand here.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait on processes, sockets and timers rather than compute: four at a time per core keeps
# the cores busy (on two cores the ci pass runs in 123 s instead of 324 s at -j2).
test_jobs=$((4 * jobs))
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
status=0
ctest --preset ci -j "$test_jobs" || status=$?

reports=(build/ci)
if [ "${VARDEL_SKIP_ASAN:-0}" != 1 ]; then
  cmake --preset ci-asan >/dev/null
  # Only what its tests run: the unit test programs and the corpus replays, not the programs.
  cmake --build --preset ci-asan -j "$jobs" --target test_programs
  ctest --preset ci-asan -j "$test_jobs" || status=$?
  reports+=(build/ci-asan)
fi
# Where the build time went (scripts/build-report.sh without --short gives the whole list).
bash scripts/build-report.sh --short "${reports[@]}" || true
exit $status
