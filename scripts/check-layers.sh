#!/usr/bin/env bash
# The folders of vardel_shared/ stand in one order, from the bottom up, and depend one way: the code
# of a folder (its tests aside) includes its own folder and the folders below it, never one above,
# and nothing outside vardel_shared/. So the folders that do not log sit below reloadable_log/, those
# that log above it, and nothing below shell/ includes shell/. A new folder takes its place here.
# The files at the top of vardel_shared/ (the version, Asio's compiled source) sit below every
# folder: they include only each other.
#
# Every include of every source, header and fragment (.cpp .cc .c .hpp .hh .h .ipp .tpp .inc .def)
# counts, written either way: "a/b.hpp" or <a/b.hpp> rooted at the repository or at vardel_shared/
# (both are on the include path), and "../a/b.hpp" or a bare "b.hpp" relative to the including file
# where that is what the compiler finds. An angle include of anything else is a system header.
#
#   scripts/check-layers.sh [ROOT]    ROOT: the repository (default: the one holding this script)
#
# Prints each include that runs the wrong way and exits 1 when there is one.
set -euo pipefail

layers=(
  text             # UTF-8, ASCII, UUID and UTC texts
  errors           # the I/O error, tagged error texts, the stop path
  numbers          # saturating casts, rounding, histogram
  formats          # strict JSON, the CSV reader
  geo              # GeoJSON, geofence polygons, map tiles
  async            # channels, select, blocking pool
  timing           # interval runner, multi-sleep, rate limiter, change trackers
  reloadable_log   # logging: the folders above may log
  tasks            # task group, router, dynamic tasks
  domain           # CAN frame, enumerations, farm records, weight logs
  system           # external commands, atomic files, certificates
  disable
  parameter_store
  api_client
  pusher_client
  shell            # program start-up
)

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
shared=$root/vardel_shared
[ -d "$shared" ] || { echo "check-layers: no vardel_shared/ in $root" >&2; exit 2; }

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
# Top-level folders of the repository: the programs and tools above the shared library.
declare -A outside
for dir in "$root"/*/; do
  name=${dir%/}; name=${name##*/}
  [ "$name" = vardel_shared ] || outside[$name]=1
done

faults=0
for dir in "$shared"/*/; do
  folder=${dir%/}; folder=${folder##*/}
  if [ -z "${rank[$folder]+x}" ]; then
    echo "vardel_shared/$folder/ has no place in the order of scripts/check-layers.sh"
    faults=$((faults + 1))
  fi
done

# "folder/" for a folder of the order, "the top level of vardel_shared/" for the files at its top.
place() { [ -n "$1" ] && echo "$1/" || echo "the top level of vardel_shared/"; }

# Sets `used` (a folder of the order, "" for the top level of vardel_shared/) or `program` (a folder
# of the repository outside it) for the path P, relative to the repository; neither when P is
# something else (a system header).
classify_rooted() {
  local p=${1#vardel_shared/} first
  used=-; program=
  if [[ "$p" == */* ]]; then
    first=${p%%/*}
    if [ -n "${rank[$first]+x}" ]; then
      used=$first
    elif [ "$1" = "$p" ] && [ -n "${outside[$first]+x}" ]; then
      program=$first
    fi
  elif [ -e "$shared/$p" ]; then
    used=""
  fi
}

while IFS= read -r hit; do
  file=${hit%%:*}; rest=${hit#*:}
  line=${rest%%:*}; include=${rest#*:}
  delimiter=${include:0:1}
  target=${include:1:${#include}-2}
  rel=${file#"$shared"/}
  if [[ "$rel" == */* ]]; then
    folder=${rel%%/*}
    [ -n "${rank[$folder]+x}" ] || continue
    own=${rank[$folder]}
  else
    folder=""
    own=-1
  fi
  # What the compiler opens: a quoted include beside the including file first.
  here=${file%/*}
  if [ "$delimiter" = '"' ] && { [[ "$target" == ./* || "$target" == ../* ]] || [ -e "$here/$target" ]; }; then
    resolved=$(realpath -m --relative-to="$root" "$here/$target")
    if [[ "$resolved" == vardel_shared/* ]]; then
      classify_rooted "$resolved"
    elif [[ "$resolved" == ../* ]]; then
      used=-; program="(outside the repository)"
    else
      used=-; program=${resolved%%/*}
    fi
  else
    classify_rooted "$target"
  fi
  if [ -n "$program" ]; then
    echo "vardel_shared/$rel:$line includes $target: $program/ is outside the shared library"
    faults=$((faults + 1))
  elif [ "$used" != - ]; then
    rank_used=-1
    [ -z "$used" ] || rank_used=${rank[$used]}
    if [ "$rank_used" -gt "$own" ]; then
      echo "vardel_shared/$rel:$line includes $target: $(place "$used") sits above $(place "$folder")"
      faults=$((faults + 1))
    fi
  fi
done < <(grep -rnoP --exclude-dir=tests \
           --include='*.cpp' --include='*.cc' --include='*.c' --include='*.hpp' --include='*.hh' --include='*.h' \
           --include='*.ipp' --include='*.tpp' --include='*.inc' --include='*.def' \
           '^\s*#\s*include\s*\K("[^"]+"|<[^>]+>)' "$shared" || true)

if [ "$faults" -gt 0 ]; then
  echo "check-layers: $faults include(s) against the order of vardel_shared/'s folders" >&2
  exit 1
fi
