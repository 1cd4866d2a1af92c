#!/usr/bin/env bash
# Installs what is missing, builds the ci preset and runs every test through CTest. The ci preset
# builds everything under AddressSanitizer and UBSan: unit, integration and program tests all run
# instrumented, in one build. The test fixtures start their own servers (redis-server, HTTP peers);
# nothing is started by hand here.
set -euo pipefail
cd "$(dirname "$0")"

bash scripts/install-deps.sh --test

jobs=$(nproc)
# One compile more than there are cores: the links and ccache's writes leave a core idle between two
# compiles otherwise (a cold two-core CI run kept its cores 90 % busy, 181 % of CPU).
build_jobs=$((jobs + 1))
# Most tests wait on processes, sockets and timers rather than compute: four at a time per core keeps
# the cores busy (on two cores the tests run in a third of the time they take at -j2).
test_jobs=$((4 * jobs))
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# With an empty (or absent) cache, as on a fresh CI machine, nothing can hit: each compile would only
# pay ccache's own preprocessing run and the compression and store of its object on top of itself
# (0.8-2.6 s and 0.4 s of CPU a unit, measured; some 200 units in a cold build). There the compiles
# go straight to the compiler; a cache that holds anything is used as before (and a build through
# cmake --build fills it).
if [ -z "${CCACHE_DISABLE:-}" ] && command -v ccache >/dev/null &&
  [ "$(ccache --print-stats 2>/dev/null | awk '$1 == "files_in_cache" { print $2 }')" = 0 ]; then
  export CCACHE_DISABLE=1
  echo "test.sh: the compiler cache is empty: compiling without it"
fi
export CTEST_OUTPUT_ON_FAILURE=1

started=$SECONDS
# Each target compiles as one unit, all its folders and the files otherwise compiled alone
# (vardel_unity's batch of a whole target, which scripts/unity-check.sh keeps clash-free): the
# headers and shared templates are compiled once instead of once per folder or batch of eight
# (libvardel_shared: 266 s of CPU in thirteen units, 165 s in one). The batches of eight are for
# edits; CI builds each target once. (cmake --preset ci -UVARDEL_UNITY_BATCH takes a build tree back
# to them.)
cmake --preset ci -DVARDEL_UNITY_BATCH=0 >/dev/null
# Everything the tests need first: every folder but bench/ (Ninja's <folder>/all targets).
folders=$(ninja -C build/ci -t targets all | sed -n 's|^\([^/:]*\)/all: phony$|\1/all|p' | grep -v '^bench/')
# shellcheck disable=SC2086
cmake --build --preset ci -j "$build_jobs" --target $folders
built=$SECONDS
# The benchmarks are only compiled here, so that they keep building (their figures come from the
# bench preset): beside the tests, which mostly wait on processes, sockets and timers, at the lowest
# priority, so that they take only the time the tests leave idle.
# Build steps at the lowest priority take as long as the tests keep the cores busy, so the build
# report's times of bench/ are waits, not cost: the build's own CPU time (bash's `times`, its last
# line: the children's user and system time) is the figure to watch.
bench_log=build/ci/bench-build.log
(
  bench_build=0
  nice -n 19 cmake --build --preset ci -j "$jobs" || bench_build=$?
  times
  exit $bench_build
) >"$bench_log" 2>&1 &
bench_pid=$!
status=0
# A failed test runs once more before it counts: three program tests (a Ctrl-C to run.sh while a stand-in
# starts, a newcomer during an HTTP/2 refused-stream flood, a location flood's log line) failed once each
# under the full suite's load in 2026-12 and passed alone. A stopgap until they are mended: a test that
# needed its second run is named below.
ctest --preset ci -j "$test_jobs" --repeat until-pass:2 || status=$?
retried=$(grep -o '^[0-9]*/[0-9]* Test: [^ ]*' build/ci/Testing/Temporary/LastTest.log 2>/dev/null | sed 's/.* //' | sort | uniq -d)
[ -z "$retried" ] || echo "test.sh: passed only on a second run (flaky; see build/ci/Testing/Temporary/LastTest.log):" $retried
tested=$SECONDS
bench_status=0
wait "$bench_pid" || bench_status=$?
if [ "$bench_status" -ne 0 ]; then
  cat "$bench_log"
  echo "test.sh: the benchmarks did not build" >&2
  status=$bench_status
fi
# Where the build time went (scripts/build-report.sh without --short gives the whole list).
bash scripts/build-report.sh --short build/ci || true
bench_cpu=$(tail -n 1 "$bench_log" | awk '{ s = 0; for (i = 1; i <= NF; i++) { split($i, t, /[ms]/); s += 60 * t[1] + t[2] }; printf "%.0f", s }')
echo "test.sh: the benchmarks' build beside the tests took ${bench_cpu:-?} s of CPU"

# The figures of the run (scripts/cold-ci.sh measures the cold one on two cores).
echo "test.sh: build $((built - started)) s, tests $((tested - built)) s (the benchmarks' build beside them," \
  "$((SECONDS - tested)) s after), $((SECONDS - started)) s in all on $jobs cores"
exit $status
