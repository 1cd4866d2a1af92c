#!/usr/bin/env bash
# CI's cold figure: ./test.sh on a fresh clone of this checkout's last commit, with an empty compiler
# cache, pinned to two cores, as a CI machine runs it. The clone lies in a folder only its owner may
# enter and below a path with a blank (as the checkouts that CI and the tests meet do). Prints
# test.sh's own figures (build, tests, in all), the longest tests and the CPU time, and removes the
# clone unless --keep is given.
#
#   scripts/cold-ci.sh [--cpus 0,1] [--keep]
#
# Nothing else should run on those cores meanwhile: a figure taken beside other work says so.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
cpus=0,1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "cold-ci: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
top=$(mktemp -d /tmp/cold-ci.XXXXXX)
chmod 700 "$top"
[ "$keep" = 1 ] || trap 'rm -rf "$top"' EXIT
dir="$top/ci clone/repo"
git clone -q "$src" "$dir"
export CCACHE_DIR="$top/ccache"
status=0
/usr/bin/time -f "cold-ci: %e s wall, %U s user, %S s system on cores $cpus" -o "$top/time" \
  taskset -c "$cpus" "$dir/test.sh" 2>&1 | tee "$top/test.log" || status=$?
# The tests that decided when the test phase ended (CTest's own timings of this run).
costs="$dir/build/ci/Testing/Temporary/CTestCostData.txt"
if [ -f "$costs" ]; then
  echo "cold-ci: the longest tests (s):"
  awk 'NF == 3 { printf "%8.1f  %s\n", $3, $1 }' "$costs" | sort -rn | head -n 8
fi
grep '^test.sh: ' "$top/test.log" | sort -u || true
cat "$top/time"
[ "$keep" = 1 ] && echo "cold-ci: the clone and its log stay in $top"
exit $status
