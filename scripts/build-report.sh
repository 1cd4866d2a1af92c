#!/usr/bin/env bash
# Where the build time goes, from Ninja's own log (<build dir>/.ninja_log): the slowest steps and the
# time summed by source folder. Times are per step (one core each), not wall time.
#
#   scripts/build-report.sh [--short] [--top N] [--build PRESET [--jobs N]] [BUILD_DIR...]
#   (default: build/ci)
#
# --short prints the ten slowest steps and the five heaviest folders only (./test.sh ends with it).
# --build PRESET first builds that preset whole (configuring build/PRESET when it is not; N jobs,
# default 4, at a low priority) and then reports on it; a failed build ends it with the build's
# status. `--build bench` is how the bench preset stays built: no other run builds its code (GCC 12
# at -O2, tests and benchmarks included; ./test.sh compiles everything with clang at -O0, ./run.sh
# the release preset without tests or benchmarks), and GCC's warnings of optimised code differ from
# one to the other. Take it with each round's build report.
# ./test.sh builds bench/ at the lowest priority beside the tests: there a step's time is mostly the
# wait for a core, not its cost (test.sh prints that build's CPU time; the bench preset gives a
# benchmark's own compile time).
set -euo pipefail
cd "$(dirname "$0")/.."

top=25
folders=1000
dirs=()
build_preset=""
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --short) top=10 folders=5 ;;
    --top) top="$2"; shift ;;
    --build) build_preset="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) dirs+=("$1") ;;
  esac
  shift
done
if [ -n "$build_preset" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  if [ ! -f "build/$build_preset/build.ninja" ]; then
    cmake --preset "$build_preset" >/dev/null
  fi
  echo "build-report: building the $build_preset preset in build/$build_preset ($jobs jobs)" >&2
  status=0
  nice -n 10 cmake --build --preset "$build_preset" -j "$jobs" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "build-report: the $build_preset preset did not build (the messages above)" >&2
    exit "$status"
  fi
  dirs+=("build/$build_preset")
fi
[ ${#dirs[@]} -gt 0 ] || dirs=(build/ci)

for dir in "${dirs[@]}"; do
  log="$dir/.ninja_log"
  if [ ! -f "$log" ]; then
    echo "build-report: no $log (nothing built there yet)" >&2
    continue
  fi
  # .ninja_log v5: start_ms end_ms mtime output hash. Ninja appends; the last line for an output wins.
  awk -v dir="$dir" -v top="$top" -v folders="$folders" '
    function folder(out,   f) {
      f = out
      # vardel_shared/CMakeFiles/vardel_shared.dir/formats/tests/x.cpp.o -> vardel_shared/formats/tests
      if (f ~ /CMakeFiles\/[^\/]+\.dir\//) sub(/CMakeFiles\/[^\/]+\.dir\//, "", f)
      if (f ~ /\//) sub(/\/[^\/]*$/, "", f); else f = "."
      return f
    }
    /^#/ { next }
    NF >= 4 { ms[$4] = $2 - $1 }
    END {
      n = 0; total = 0
      for (o in ms) { n++; total += ms[o]; by[folder(o)] += ms[o] }
      printf "== %s: %d steps, %.0f s of compile and link time in all\n", dir, n, total / 1000
      cmd = "sort -rn | head -n " top
      printf "-- slowest steps (s)\n"
      for (o in ms) { s = o; sub(/CMakeFiles\/[^\/]+\.dir\//, "", s); printf "%8.1f  %s\n", ms[o] / 1000, s | cmd }
      close(cmd)
      cmd = "sort -rn | head -n " folders
      printf "-- by folder (s, share)\n"
      for (f in by) printf "%8.1f  %4.1f%%  %s\n", by[f] / 1000, total ? 100 * by[f] / total : 0, f | cmd
      close(cmd)
      if ("bench" in by)
        printf "(./test.sh builds bench/ beside the tests at the lowest priority: its times there are mostly waits)\n"
    }' "$log"
done
