#!/usr/bin/env bash
# The folders of vardel_shared/ stand in one order, from the bottom up, and depend one way: the code
# of a folder (its tests aside) includes its own folder and the folders below it, never one above,
# and nothing outside vardel_shared/. So the folders that do not log sit below reloadable_log/, those
# that log above it, and nothing below shell/ includes shell/. A new folder takes its place here.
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
while IFS=: read -r file line target; do
  rel=${file#"$shared"/}
  folder=${rel%%/*}
  [ "$folder" != "$rel" ] && [ -n "${rank[$folder]+x}" ] || continue
  target=${target#vardel_shared/}
  used=${target%%/*}
  if [ -n "${rank[$used]+x}" ]; then
    if [ "${rank[$used]}" -gt "${rank[$folder]}" ]; then
      echo "vardel_shared/$rel:$line includes $target: $used/ sits above $folder/"
      faults=$((faults + 1))
    fi
  elif [ -n "${outside[$used]+x}" ]; then
    echo "vardel_shared/$rel:$line includes $target: $used/ is outside the shared library"
    faults=$((faults + 1))
  fi
done < <(grep -rnoP --include='*.cpp' --include='*.hpp' --include='*.def' --exclude-dir=tests \
           '^\s*#\s*include\s*"\K[a-z_]+/[^"]+' "$shared" || true)

if [ "$faults" -gt 0 ]; then
  echo "check-layers: $faults include(s) against the order of vardel_shared/'s folders" >&2
  exit 1
fi
