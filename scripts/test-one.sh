#!/usr/bin/env bash
# Runs one test case (or the cases a GoogleTest pattern names) as CTest would run it, alone:
#   scripts/test-one.sh Suite.Case [--build-dir DIR] [GoogleTest options...]
# It finds the test file that defines the case in the source tree, builds that file's test program
# in the build tree (build/ci by default, which it configures with `cmake --preset ci` when it is not
# configured yet), and runs it with the command and environment of the file's CTest test
# (scripts/userns.sh for a program or harness test, the file's own variables) and
# --gtest_filter=Suite.Case. A file split into shards runs unsplit. Options after the name go to the
# test program (--gtest_repeat=20, --gtest_break_on_failure, ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/ci" filter="" extra=()
# The build's jobs. A first build of a test program in a fresh clone compiles the libraries and the
# programs its tests run: devtools_tests took 5 min 46 s with these jobs on an 8-core machine at load
# 15 (configure included, no compiler cache), and 21.6 min on a more loaded one.
readonly kJobs=3 kFirstBuild="6 to 22 minutes"
while (($#)); do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd) && shift 2 ;;
    --help | -h)
      sed -n '2,9p' "$0" | cut -c3-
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
# The test tools (clang 16 for the ci preset, GoogleTest, ...): a checkout that only ran ./run.sh has
# the running set alone. Idempotent, and quick when everything is there.
bash "$root/scripts/install-deps.sh" --test
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  # (another folder's preset is not known here: only the default tree is made)
  [ "$build" = "$root/build/ci" ] ||
    { echo "test-one.sh: $build is no configured build tree; make it with 'cmake --preset NAME'" >&2 && exit 2; }
  echo "test-one.sh: build/ci is not configured yet: configuring it with 'cmake --preset ci' (half a minute)" >&2
  (cd "$root" && cmake --preset ci >/dev/null) ||
    { echo "test-one.sh: 'cmake --preset ci' failed (its messages above)" >&2 && exit 2; }
fi

# The files that define a case the name matches, then each one's CTest command and environment (its
# first shard's, without the sharding), as lines "file<TAB>target<TAB>json". CTest leaves out the
# command of a test whose program is not built yet (every unit test's in a tree just configured): that
# one is read from the add_test line of the build tree's CTestTestfile.cmake.
plan=$(ctest --test-dir "$build" --show-only=json-v1 2>/dev/null | python3 -c '
import json, os, re, subprocess, sys
root, filter, build = sys.argv[1], sys.argv[2], sys.argv[3]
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
if files and any("command" not in test for test in tests):
    # add_test([=[NAME]=] "word" "word" ...), each word quoted with backslash escapes
    add_test = re.compile(r"^add_test\(\[=\[(.*?)\]=\]((?:\s+\"(?:[^\"\\]|\\.)*\")*)\s*\)\s*$", re.M)
    word = re.compile(r"\"((?:[^\"\\]|\\.)*)\"")
    commands = {}
    for folder, dirs, names in os.walk(build):
        if "CTestTestfile.cmake" in names:
            with open(os.path.join(folder, "CTestTestfile.cmake"), errors="replace") as f:
                for m in add_test.finditer(f.read()):
                    commands[m.group(1)] = [re.sub(r"\\(.)", r"\1", w) for w in word.findall(m.group(2))]
    for test in tests:
        test.setdefault("command", commands.get(test["name"], []))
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
        print(rel, os.path.basename(program), json.dumps({"env": env, "command": command, "program": program}),
              sep="\t")
        break
    else:
        print(rel, "", "", sep="\t")
' "$root" "$filter" "$build")
[ -n "$plan" ] || { echo "test-one.sh: no test file defines a case named $filter" >&2 && exit 1; }

status=0
while IFS=$'\t' read -r file target json; do
  if [ -z "$target" ]; then
    echo "test-one.sh: $file defines $filter, but $build registers no test for it (a unit-only build?)" >&2
    status=1
    continue
  fi
  program=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["program"])' "$json")
  if [ -x "$program" ]; then
    # (a changed test file compiles again with the other test files of its unity batch: about a minute)
    echo "test-one.sh: $filter in $file: building $target, then running it" >&2
    # (quiet unless it fails: then what the compiler said)
    if ! log=$(cmake --build "$build" -j "$kJobs" --target "$target" 2>&1); then
      printf '%s\n' "$log" >&2
      echo "test-one.sh: the build of $target failed" >&2
      status=1 && continue
    fi
  else
    echo "test-one.sh: $filter in $file: $target is not built yet: building it with $kJobs jobs, then running" \
      "it; a first build in a fresh clone takes $kFirstBuild (the libraries and the programs its tests" \
      "run); after a change to a test file, its folder's batch of test files compiles again (about a" \
      "minute)" >&2
    # (the build's progress on the terminal: a first build is long)
    if ! cmake --build "$build" -j "$kJobs" --target "$target" >&2; then
      echo "test-one.sh: the build of $target failed" >&2
      status=1 && continue
    fi
  fi
  mapfile -t env < <(python3 -c 'import json, sys; print("\n".join(json.loads(sys.argv[1])["env"]))' "$json")
  mapfile -t command < <(python3 -c 'import json, sys; print("\n".join(json.loads(sys.argv[1])["command"]))' "$json")
  env "${env[@]}" "${command[@]}" "--gtest_filter=$filter" "${extra[@]}" </dev/null || status=$?
done <<<"$plan"
exit $status
