#!/usr/bin/env bash
# Where the build time goes, from Ninja's own log (<build dir>/.ninja_log): the slowest steps and the
# time summed by source folder. Times are per step (one core each), not wall time.
#
#   scripts/build-report.sh [--short] [--top N] [BUILD_DIR...]   (default: build/ci)
#
# --short prints the ten slowest steps and the five heaviest folders only (./test.sh ends with it).
# ./test.sh builds bench/ at the lowest priority beside the tests: there a step's time is mostly the
# wait for a core, not its cost (test.sh prints that build's CPU time; the bench preset gives a
# benchmark's own compile time).
set -euo pipefail
cd "$(dirname "$0")/.."

top=25
folders=1000
dirs=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) top=10 folders=5 ;;
    --top) top="$2"; shift ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) dirs+=("$1") ;;
  esac
  shift
done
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
