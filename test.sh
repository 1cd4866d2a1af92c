#!/usr/bin/env bash
# Installs what is missing, builds the ci preset and runs every test through CTest. The ci preset
# builds everything under AddressSanitizer and UBSan: unit, integration and program tests all run
# instrumented, in one build. The test fixtures start their own servers (redis-server, HTTP peers);
# nothing is started by hand here.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh

jobs=$(nproc)
# Most tests wait on processes, sockets and timers rather than compute: four at a time per core keeps
# the cores busy (on two cores the tests run in a third of the time they take at -j2).
test_jobs=$((4 * jobs))
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1

cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
status=0
ctest --preset ci -j "$test_jobs" || status=$?
# Where the build time went (scripts/build-report.sh without --short gives the whole list).
bash scripts/build-report.sh --short build/ci || true
exit $status
