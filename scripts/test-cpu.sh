#!/usr/bin/env bash
# The CPU time (user + system) of each CTest test, the test program and every process it starts
# (sandboxed programs, redis-server, stand-ins, shells), each test in a control group of its own,
# so a process that is reparented or outlives its parent is still counted.
#
#   scripts/test-cpu.sh [-j N] [-R regex] [--procs] [--preset ci | --test-dir DIR] [--out file]
#
# Prints one line a test, the heaviest first: user and system seconds, wall seconds, the result.
# --procs also samples the group's processes (every 0.2 s) and gives each test's CPU by command
# name; what ended between two samples is summed as "(short-lived)". Needs root (or a delegated
# cgroup tree): cgroup v1's cpuacct or v2's cpu.stat. Run it pinned, e.g. `taskset -c 2-7`.
set -euo pipefail

jobs=6
regex=""
procs=0
preset=ci
test_dir=""
out=""
while (($#)); do
  case "$1" in
  -j) jobs="$2"; shift 2 ;;
  -R) regex="$2"; shift 2 ;;
  --procs) procs=1; shift ;;
  --preset) preset="$2"; shift 2 ;;
  --test-dir) test_dir="$(realpath "$2")"; shift 2 ;;
  --out) out="$2"; shift 2 ;;
  -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "test-cpu.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [[ -w /sys/fs/cgroup/cpuacct ]]; then
  base=/sys/fs/cgroup/cpuacct/vardel-test-cpu.$$
  mode=v1
elif [[ -f /sys/fs/cgroup/cgroup.controllers && -w /sys/fs/cgroup ]]; then
  base=/sys/fs/cgroup/vardel-test-cpu.$$
  mode=v2
else
  echo "test-cpu.sh: no writable cgroup (cpuacct v1 or v2) here; run as root" >&2
  exit 1
fi
mkdir "$base"
work="$(mktemp -d)"
cleanup() {
  for g in "$base"/*/; do [[ -d "$g" ]] && rmdir "$g" 2>/dev/null || true; done
  rmdir "$base" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# ctest on the preset's build tree or on the one given.
ctest_on() {
  if [[ -n "$test_dir" ]]; then ctest --test-dir "$test_dir" "$@"; else ctest --preset "$preset" "$@"; fi
}
mapfile -t tests < <(ctest_on -N ${regex:+-R "$regex"} |
  sed -n 's/^ *Test *#[0-9]*: *//p')
((${#tests[@]})) || { echo "test-cpu.sh: no test matches" >&2; exit 1; }
# The longest first (CTest's own record of earlier runs), so that the run does not end on one.
costs="${test_dir:-build/$preset}/Testing/Temporary/CTestCostData.txt"
if [[ -f "$costs" ]]; then
  mapfile -t tests < <(printf '%s\n' "${tests[@]}" |
    awk 'NR == FNR {if (NF == 3) cost[$1] = $3; next} {print (($1 in cost) ? cost[$1] : 1e9), $1}' "$costs" - |
    sort -g -r | cut -d' ' -f2)
fi

# Prints "user_s sys_s" of a group.
group_cpu() {
  if [[ $mode == v1 ]]; then
    awk '{printf "%s ", $1 / 1e9}' "$1/cpuacct.usage_user" "$1/cpuacct.usage_sys"
  else
    awk '$1 == "user_usec" {u = $2} $1 == "system_usec" {s = $2} END {printf "%s %s ", u / 1e6, s / 1e6}' \
      "$1/cpu.stat"
  fi
}

# Samples the group's processes; the last utime + stime seen per pid, summed by command name.
sample_procs() {
  local group="$1" file="$2" pid line comm rest f
  while [[ -d "$group" ]]; do
    # Builtins only (no process a look), so that sampling takes little from the tests beside.
    for pid in $(<"$group/cgroup.procs"); do
      # comm may hold blanks: take what lies between the first "(" and the last ")".
      line="$(<"/proc/$pid/stat")" 2>/dev/null || continue
      comm="${line#*(}"; comm="${comm%)*}"; rest="${line##*) }"
      read -r -a f <<<"$rest"
      echo "$pid ${comm// /_} ${f[11]} ${f[12]}"
    done >>"$file"
    sleep 0.2
  done 2>/dev/null
}

# Waits (60 s at most) until the test's last processes have ended, then removes its group; what
# outlives that is named.
leave_group() {
  local i
  for ((i = 0; i < 300; i++)); do [[ -s "$1/cgroup.procs" ]] || break; sleep 0.2; done
  if [[ -s "$1/cgroup.procs" ]]; then
    echo "test-cpu.sh: processes outlive their test: $(tr '\n' ' ' <"$1/cgroup.procs")" >&2
    while read -r pid; do echo "$pid" >"$(dirname "$base")/cgroup.procs"; done <"$1/cgroup.procs"
  fi
  rmdir "$1"
}

run_one() {
  local name="$1" group="$base/t$2" start end rc
  mkdir "$group"
  local sampler=""
  if ((procs)); then
    sample_procs "$group" "$work/$2.procs" &
    sampler=$!
  fi
  start=$(date +%s.%N)
  rc=0
  (echo "$BASHPID" >"$group/cgroup.procs" &&
    ctest_on -R "^${name}\$" --output-on-failure >"$work/$2.log" 2>&1) || rc=$?
  end=$(date +%s.%N)
  read -r user sys < <(group_cpu "$group")
  printf '%s\t%.1f\t%.1f\t%.1f\t%.1f\t%s\n' "$name" "$(echo "$user + $sys" | bc)" "$user" "$sys" \
    "$(echo "$end - $start" | bc)" "$([[ $rc == 0 ]] && echo passed || echo FAILED)" >"$work/$2.line"
  if ((procs)); then
    # The sampler ends when the group is gone; wait until the last processes leave it.
    leave_group "$group"
    wait "$sampler" || true
    awk -v tick="$(getconf CLK_TCK)" -v total="$(echo "$user + $sys" | bc)" '
      {cpu[$1] = ($3 + $4) / tick; comm[$1] = $2}
      END {
        for (p in cpu) {by[comm[p]] += cpu[p]; n[comm[p]]++; seen += cpu[p]}
        line = ""
        for (c in by) if (by[c] >= 0.5) line = line sprintf(" %s=%.1f(%d)", c, by[c], n[c])
        printf "\t%s (short-lived)=%.1f\n", line, total - seen
      }' "$work/$2.procs" >>"$work/$2.line"
  else
    leave_group "$group"
  fi
}
export -f ctest_on run_one group_cpu sample_procs leave_group
export base work mode procs preset test_dir

for i in "${!tests[@]}"; do printf '%s\t%s\n' "${tests[$i]}" "$i"; done |
  xargs -P "$jobs" -L 1 bash -c 'run_one "$0" "$1"'

report() {
  printf 'test\tcpu_s\tuser_s\tsys_s\twall_s\tresult\n'
  cat "$work"/*.line | paste - $( ((procs)) && echo - ) | sort -t$'\t' -k2,2 -g -r
  awk -F'\t' 'NF >= 5 && $2 ~ /^[0-9.]+$/ {c += $2; u += $3; s += $4; n++}
    END {printf "all %d tests: %.0f s of CPU (%.0f user, %.0f system)\n", n, c, u, s}' "$work"/*.line
}
if [[ -n "$out" ]]; then report | tee "$out"; else report; fi
