#!/usr/bin/env bash
# Checks that the .cpp files of every target can share one unity batch (cmake/vardel.cmake,
# vardel_unity), as ./test.sh compiles them: builds build/unity-check with each target as a single
# batch, parsing only (no code is generated, nothing is linked), and prints the errors: two files of
# a target that define the same name at file scope (an anonymous namespace is shared by the batch),
# or a local that now shadows another file's name. Run it after adding a file; the build of edits
# (batches of eight) only meets a clash once the two files land in the same batch. The test files of
# all the tests/ folders below one top folder are one target there (<top folder>_tests, see
# vardel_tests): a file's `using namespace` or helper reaches the files of the other folders too,
# which is why most test files keep their names in a namespace of their own.
#
#   scripts/unity-check.sh [-j N]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
[ "${1:-}" = -j ] && jobs="$2"

dir=build/unity-check
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARDEL_UNITY=ON -DVARDEL_UNITY_BATCH=0 \
  -DVARDEL_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER="$PWD/scripts/syntax-only.sh" >/dev/null
# Links fail on the empty objects: only the compile errors count.
ninja -C "$dir" -k 0 -j "$jobs" >"$dir/check.log" 2>&1 || true
if grep -E '^[^ :]+:[0-9]+:[0-9]+: (error|warning):' "$dir/check.log" | sort -u; then
  echo "unity-check: clashes above (full log: $dir/check.log)" >&2
  exit 1
fi
echo "unity-check: every target parses as one batch"
