#!/usr/bin/env bash
# Runs one fuzz target for a while: scripts/fuzz.sh <target> <seconds> [libFuzzer options...]
#   scripts/fuzz.sh resp3 600
# Builds build/fuzz with clang-16 + libFuzzer under ASan/UBSan, fuzzes from the checked-in corpus
# (fuzz/corpus/<target>/) into a scratch corpus, then merges what found new coverage back into the
# checked-in corpus (review and commit it). Crashes land in build/fuzz/artifacts/<target>/.
# Targets: the fuzz/*_fuzz.cpp files without the suffix.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <seconds> [libFuzzer options...]" >&2
  ls fuzz/*_fuzz.cpp | sed 's|fuzz/\(.*\)_fuzz.cpp|  \1|' >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
[ -f "fuzz/${target}_fuzz.cpp" ] || { echo "no fuzz target: $target" >&2; exit 2; }
bash scripts/install-deps.sh --test

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# libstdc++ 12 offers std::expected only when __cpp_concepts says P0848 (conditionally trivial
# special members); clang 16 implements it but still announces the older value.
flags="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined"
flags+=" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -gline-tables-only"
mkdir -p build
# Several targets may be fuzzed at once: one of them configures and builds at a time.
exec 9>build/fuzz.lock
flock 9
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O1" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVARDEL_FUZZ=ON -DVARDEL_BUILD_TESTS=OFF -DVARDEL_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "${FUZZ_BUILD_JOBS:-3}" --target "fuzz_${target}"
flock -u 9

scratch=build/fuzz/corpus/$target artifacts=build/fuzz/artifacts/$target
mkdir -p "$scratch" "$artifacts" "fuzz/corpus/$target"
dict=()
[ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
status=0
"build/fuzz/fuzz/fuzz_${target}" "$scratch" "fuzz/corpus/$target" "${dict[@]}" -max_total_time="$seconds" \
  -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" || status=$?
# Keep only what adds coverage, in the checked-in corpus.
"build/fuzz/fuzz/fuzz_${target}" -merge=1 "fuzz/corpus/$target" "$scratch" "${dict[@]}" >/dev/null 2>&1 || true
exit $status
