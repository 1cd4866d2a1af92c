#!/usr/bin/env bash
# Cases of scripts/check-layers.sh on small trees: each case writes one file into a tree of three
# shared folders and a program folder, and says whether the check passes and what it names.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# case NAME FILE CONTENT EXPECTED_STATUS EXPECTED_TEXT
case_() {
  local name=$1 file=$2 content=$3 want_status=$4 want_text=$5
  local root=$work/$name
  mkdir -p "$root"/vardel_shared/{text,reloadable_log,shell/tests} "$root"/rigbridge
  printf '#include "text/utf8.hpp"\n' >"$root/vardel_shared/reloadable_log/log.cpp"
  printf '#include <string_view>\n' >"$root/vardel_shared/version.hpp"
  mkdir -p "$(dirname "$root/$file")"
  printf '%s\n' "$content" >"$root/$file"
  local out status=0
  out=$(bash "$check" "$root" 2>&1) || status=$?
  if [ "$status" != "$want_status" ] || [[ "$out" != *"$want_text"* ]]; then
    echo "FAIL $name: status $status (want $want_status), output:"
    echo "$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ downward      vardel_shared/shell/program.cpp    '#include "reloadable_log/log.hpp"' 0 ''
case_ same_folder   vardel_shared/text/utf8.cpp        '#include "text/utf8.hpp"' 0 ''
case_ upward        vardel_shared/text/utf8.cpp        '#include "reloadable_log/log.hpp"' 1 \
  'vardel_shared/text/utf8.cpp:1 includes reloadable_log/log.hpp: reloadable_log/ sits above text/'
case_ upward_header vardel_shared/reloadable_log/log.hpp '  #  include "shell/stop.hpp"' 1 'shell/ sits above reloadable_log/'
case_ rooted_path   vardel_shared/text/uuid.cpp        '#include "vardel_shared/shell/program.hpp"' 1 'shell/ sits above text/'
case_ program       vardel_shared/text/uuid.cpp        '#include "rigbridge/faults.hpp"' 1 'rigbridge/ is outside the shared library'
case_ test_upward   vardel_shared/text/tests/utf8_test.cpp '#include "shell/config.hpp"' 0 ''
case_ new_folder    vardel_shared/misc/thing.cpp       '#include "text/utf8.hpp"' 1 'vardel_shared/misc/ has no place in the order'
case_ system_header vardel_shared/text/utf8.cpp        '#include <boost/asio/post.hpp>' 0 ''
# Angle brackets: vardel_shared/ and the repository are on the include path, so these compile too.
case_ angle_upward  vardel_shared/text/utf8.cpp        '#include <shell/program.hpp>' 1 \
  'vardel_shared/text/utf8.cpp:1 includes shell/program.hpp: shell/ sits above text/'
case_ angle_program vardel_shared/text/utf8.cpp        '#include <rigbridge/faults.hpp>' 1 'rigbridge/ is outside the shared library'
# Relative to the including file.
case_ relative_upward  vardel_shared/text/utf8.cpp     '#include "../shell/program.hpp"' 1 'shell/ sits above text/'
case_ relative_program vardel_shared/text/utf8.cpp     '#include "../../rigbridge/faults.hpp"' 1 \
  'rigbridge/ is outside the shared library'
case_ relative_downward vardel_shared/shell/program.cpp '#include "../reloadable_log/log.hpp"' 0 ''
# Headers and fragments of every kind.
case_ dot_h         vardel_shared/text/utf8.h          '#include "shell/program.hpp"' 1 'vardel_shared/text/utf8.h:1 includes'
case_ dot_ipp       vardel_shared/text/utf8.ipp        '#include "shell/program.hpp"' 1 'vardel_shared/text/utf8.ipp:1 includes'
case_ dot_inc       vardel_shared/text/table.inc       '#include "reloadable_log/log.hpp"' 1 'vardel_shared/text/table.inc:1 includes'
# The files at the top of vardel_shared/ sit below every folder.
case_ top_upward    vardel_shared/version.cpp          '#include "shell/program.hpp"' 1 \
  'vardel_shared/version.cpp:1 includes shell/program.hpp: shell/ sits above the top level of vardel_shared/'
case_ top_program   vardel_shared/version.cpp          '#include "rigbridge/faults.hpp"' 1 'rigbridge/ is outside the shared library'
case_ top_own       vardel_shared/version.cpp          '#include "version.hpp"' 0 ''
case_ top_below     vardel_shared/text/utf8.cpp        '#include "version.hpp"' 0 ''

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
