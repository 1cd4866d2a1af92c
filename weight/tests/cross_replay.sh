#!/usr/bin/env bash
# Builds the processor core and the replay runner for aarch64 (static, the standard library and the
# header-only {fmt} alone) and runs the replay under qemu-user: the written values must have the same
# bits as on x86_64 (the expected file).
#   cross_replay.sh <source dir> <work dir> <recording> <expected>
set -euo pipefail
src=$1
work=$2
recording=$3
expected=$4
mkdir -p "$work/include"
# Only the header-only libraries, not the host's system headers.
ln -sfn /usr/include/fmt "$work/include/fmt"
ln -sfn /usr/include/nlohmann "$work/include/nlohmann"
# The sources as one unit: header-only {fmt} at -O2 is most of each file's compile, and compiled once
# it takes a third of the CPU of six separate units (and the cache, where there is one, keeps it for
# the next run of an unchanged tree).
unit="$work/weight_replay_runner_aarch64.cpp"
printf '#include "%s"\n' weight/filters.cpp weight/processor_core.cpp weight/replay.cpp \
  weight/tests/replay_runner.cpp weight/tests/noop_log.cpp vardel_shared/numbers/math.cpp >"$unit.new"
cmp -s "$unit.new" "$unit" 2>/dev/null && rm "$unit.new" || mv "$unit.new" "$unit"
compile=(aarch64-linux-gnu-g++ -std=c++23 -O2 -ffp-contract=off -fno-fast-math -DFMT_HEADER_ONLY
  -I"$src" -I"$src/vardel_shared" -isystem "$work/include" -c "$unit" -o "$work/weight_replay_runner_aarch64.o")
# (a cache that cannot be written, and the compile goes without it)
if ! { command -v ccache >/dev/null && ccache "${compile[@]}" 2>/dev/null; }; then
  "${compile[@]}"
fi
aarch64-linux-gnu-g++ -static "$work/weight_replay_runner_aarch64.o" -o "$work/weight_replay_runner_aarch64"
file_kind=$(head -c 20 "$work/weight_replay_runner_aarch64" | od -An -tx1 | tr -d ' \n')
# ELF header, 64-bit, machine 0xb7 (aarch64) at offset 18.
case "$file_kind" in
  7f454c4602*) ;;
  *) echo "not an ELF64 file"; exit 1 ;;
esac
qemu-aarch64-static "$work/weight_replay_runner_aarch64" "$recording" "$expected"
