#!/usr/bin/env bash
# Cases of scripts/check-coawait-lambdas.py: each case writes one file and says whether the check
# passes and what it names.
#
#   check-coawait-lambdas-test.sh [PYTHON]     (default: python3)
set -euo pipefail
python=${1:-python3}
check=$(cd "$(dirname "$0")/.." && pwd)/check-coawait-lambdas.py
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# case NAME CONTENT EXPECTED_STATUS EXPECTED_TEXT
case_() {
  local name=$1 content=$2 want_status=$3 want_text=$4
  mkdir -p "$work/$name/prog"
  printf '%s\n' "$content" >"$work/$name/prog/a.cpp"
  local out status=0
  out=$("$python" "$check" "$work/$name" 2>&1) || status=$?
  if [ "$status" != "$want_status" ] || [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL $name: status $status (want $want_status), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ copy_capture     'auto x = co_await run_blocking([path] { return read(path); });' 1 'prog/a.cpp:1: lambda capturing [path]'
case_ init_capture     $'int a;\nco_await run(\n    [p = std::move(p)]() mutable { p->go(); });' 1 'prog/a.cpp:3: lambda capturing [p = std::move(p)]'
case_ coroutine_lambda 'co_await [s]() -> asio::awaitable<void> { co_return; }();' 1 '[s]'
case_ copy_default     'co_await run([=] { return n; });' 1 '[=]'
case_ named_first      $'auto read = [path] { return read(path); };\nauto x = co_await run_blocking(std::move(read));' 0 ''
case_ by_reference     'co_await run([&] { return n; }); co_await run([&n, this] { return n; });' 0 ''
case_ subscript        'co_await send(frames[i], buffer[n]);' 0 ''
case_ in_comment       $'// co_await run([path] { });\nco_await ok(); /* co_await run([p] {}); */' 0 ''
case_ in_string        'co_await log("co_await run([path] { })");' 0 ''
case_ after_statement  $'co_await ready();\nauto f = [path] { return path; };' 0 ''

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
