#!/usr/bin/env bash
# Runs one test case (or the cases a GoogleTest pattern names) as CTest would run it, alone:
#   scripts/test-one.sh Suite.Case [--build-dir DIR] [GoogleTest options...]
# It finds the test file that defines the case in the source tree, builds that file's test program
# in the build tree (build/ci by default, which `cmake --preset ci` makes), and runs it with the
# command and environment of the file's CTest test (scripts/userns.sh for a program or harness test,
# the file's own variables) and --gtest_filter=Suite.Case. A file split into shards runs unsplit.
# Options after the name go to the test program (--gtest_repeat=20, --gtest_break_on_failure, ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/ci" filter="" extra=()
while (($#)); do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd) && shift 2 ;;
    --help | -h)
      sed -n '2,8p' "$0" | cut -c3-
      exit 0
      ;;
    -*) extra+=("$1") && shift ;;
    *)
      [ -z "$filter" ] || { echo "test-one.sh: one name (or pattern) only: $filter, $1" >&2 && exit 2; }
      filter=$1 && shift
      ;;
  esac
done
[ -n "$filter" ] || { echo "usage: scripts/test-one.sh Suite.Case [--build-dir DIR] [GoogleTest options]" >&2 && exit 2; }
[ -f "$build/CTestTestfile.cmake" ] ||
  { echo "test-one.sh: $build is no configured build tree; make it with 'cmake --preset ci'" >&2 && exit 2; }

# The files that define a case the name matches, then each one's CTest command and environment (its
# first shard's, without the sharding), as lines "file<TAB>target<TAB>json".
plan=$(ctest --test-dir "$build" --show-only=json-v1 2>/dev/null | python3 -c '
import json, os, re, subprocess, sys
root, filter = sys.argv[1], sys.argv[2]
suite, _, case = filter.partition(".")
def regex(glob):
    return "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in glob)
# TEST(Suite, Case), TEST_F, TEST_P (run as Prefix/Suite.Case/N), TYPED_TEST...
suite_re = regex(suite.split("/")[-1] if "/" in suite else suite)
case_re = regex(case.split("/")[0]) if case else ".*"
pattern = re.compile(r"^\s*(?:TYPED_)?TEST(?:_F|_P)?\(\s*(" + suite_re + r")\s*,\s*(" + case_re + r")\s*\)", re.M)
files = set()
for folder, dirs, names in os.walk(root):
    dirs[:] = [d for d in dirs if d not in ("build", ".git", "run")]
    if "/tests" not in folder + "/":
        continue
    for name in names:
        if name.endswith("_test.cpp"):
            path = os.path.join(folder, name)
            with open(path, errors="replace") as f:
                if pattern.search(f.read()):
                    files.add(os.path.relpath(path, root))
tests = json.load(sys.stdin)["tests"]
for rel in sorted(files):
    for test in tests:
        command = test.get("command", [])
        if "--vardel_test_file=" + rel not in command:
            continue
        env = []
        for p in test.get("properties", []):
            if p["name"] == "ENVIRONMENT":
                env = [e for e in p["value"] if not e.startswith(("GTEST_TOTAL_SHARDS=", "GTEST_SHARD_INDEX="))]
        program = next(c for c in command if not c.endswith("/userns.sh"))
        print(rel, os.path.basename(program), json.dumps({"env": env, "command": command}), sep="\t")
        break
    else:
        print(rel, "", "", sep="\t")
' "$root" "$filter")
[ -n "$plan" ] || { echo "test-one.sh: no test file defines a case named $filter" >&2 && exit 1; }

status=0
while IFS=$'\t' read -r file target json; do
  if [ -z "$target" ]; then
    echo "test-one.sh: $file defines $filter, but $build registers no test for it (a unit-only build?)" >&2
    status=1
    continue
  fi
  echo "test-one.sh: $filter in $file: building $target, then running it" >&2
  cmake --build "$build" -j 3 --target "$target" >/dev/null || { status=1 && continue; }
  mapfile -t env < <(python3 -c 'import json, sys; print("\n".join(json.loads(sys.argv[1])["env"]))' "$json")
  mapfile -t command < <(python3 -c 'import json, sys; print("\n".join(json.loads(sys.argv[1])["command"]))' "$json")
  env "${env[@]}" "${command[@]}" "--gtest_filter=$filter" "${extra[@]}" </dev/null || status=$?
done <<<"$plan"
exit $status
