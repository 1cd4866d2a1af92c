#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the system on this machine: under one
# board-ns over ./run/ (a mount namespace in which ./run/<path> lies over each of the board's
# folders; the network is shared, so a browser reaches port 2470 and redis-cli port 6379) it starts
# redis-server on 6379 (or uses one already there), then each built program after its stand-ins.
# The programs keep their default folders. Ctrl-C stops everything it started, by process id.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
build="$root/build/release"

# The program table: a program, then the stand-ins (devtools/<name>/, built into
# build/release/devtools/<name>/<name>) that serve its hardware's side and start before it. A
# program's issue adds or extends its row.
PROGRAMS=(
  "rigbridge mcu-sim"
  "hostwarden"
  "cellkeeper modem-sim"
  "cellwatch modem-sim"
  "eventrelay"
  "farmmirror"
  "fixcaster"
  "logferry"
  "samplejournal"
  "beaconhand bluez-sim"
  "tlsforge"
  "tunnelplan"
)

if [ "${1:-}" != "--inside-board" ]; then
  bash scripts/install-deps.sh
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)"
  mkdir -p run/redis
  # logferry's five watched log folders (it ends when one is missing).
  mkdir -p run/var/log/ostrand/{fieldhub,samplejournal,tarn_modem,tarn_modem_status,tarn_spi}
  # hostwarden's world: the two installation folders and the active link in the home folder, a
  # sample hotspot configuration, and its working folder with a placeholder front end.
  mkdir -p run/home/rock/vardel_A run/home/rock/vardel_B run/etc/hostapd run/hostwarden
  [ -L run/home/rock/vardel_link ] || ln -s /home/rock/vardel_A run/home/rock/vardel_link
  [ -e run/etc/hostapd/hostapd.conf ] ||
    printf 'interface=wlan0\ndriver=nl80211\nssid=vardel-dev\nhw_mode=g\nchannel=6\ncountry_code=DE\nwpa=2\nwpa_passphrase=vardel-dev-pass\nwpa_key_mgmt=WPA-PSK\n' \
      >run/etc/hostapd/hostapd.conf
  [ -e run/hostwarden/hwd_assets ] || cp -r devtools/hwd_assets run/hostwarden/hwd_assets
  exec "$build/devtools/board-ns" "$root/run" -- bash "$root/run.sh" --inside-board
fi

# From here on: inside the board's mount namespace.
pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Command stand-ins (shutdown, reboot, ...) come first on every program's PATH.
export PATH="$root/devtools/bin:$build/devtools/bin:$PATH"

if redis-cli -p 6379 ping >/dev/null 2>&1; then
  echo "run.sh: using the redis-server already listening on port 6379"
else
  redis-server --port 6379 --bind 127.0.0.1 --dir "$root/run/redis" --save '' --appendonly no \
    --logfile "$root/run/redis/redis.log" &
  pids+=($!)
  for _ in $(seq 50); do redis-cli -p 6379 ping >/dev/null 2>&1 && break; sleep 0.1; done
  echo "run.sh: redis-server started (pid ${pids[0]}, folder run/redis)"
fi

# Options of the stand-ins. The stand-in mmcli / nmcli (devtools/bin) reach the simulated modem
# through a variable that only they read.
export VARDEL_MODEM_SIM_SOCKET="$root/run/modem-sim.sock"
# mcu-sim listens where the board's spidev device is (rigbridge keeps its default path), with four
# CANopen load cells behind it that carry a cart loaded and unloaded over and over (its default
# profile: 2 t empty, 12 t full, 20 s per phase), so `redis-cli GET WEIGHT_EMA` moves.
declare -A STAND_IN_ARGS=(
  # The modem sits behind the simulated board (the namespace's /sys/class/gpio and /dev, that is
  # run/sys/class/gpio and run/dev): off until cellkeeper powers it, listed once its ttyUSB0-3 are up.
  [modem-sim]="--socket $VARDEL_MODEM_SIM_SOCKET --board"
  [mcu-sim]="--socket /dev/spidev3.0 --loadcells canopen:4"
)
# A stand-in whose socket must exist before its program starts.
declare -A STAND_IN_SOCKET=(
  [mcu-sim]="/dev/spidev3.0"
  [modem-sim]="$VARDEL_MODEM_SIM_SOCKET"
  [bluez-sim]="/run/dbus/system_bus_socket"
)

# Development settings the programs need to start on an empty Redis; values already set are kept.
while read -r key value; do
  case "$key" in "" | "#"*) continue ;; esac
  redis-cli -p 6379 SET "$key" "$value" NX >/dev/null
done <"$root/devtools/mcu-sim/dev_settings.txt"
# The cloud programs read these at start and end when one is absent. Where Redis has none, they get
# local addresses that nothing answers (port 9), so the programs run and retry; values already set
# (the real services) are kept.
for seed in 'CLOUD_API_URL "http://127.0.0.1:9"' 'PUSHER_APP_URL "ws://127.0.0.1:9/app"' \
  'PUSHER_APP_KEY "dev-app-key"' 'BRENIC_API_URL "http://127.0.0.1:9"' 'BRENIC_UPLOAD_FILTERS []'; do
  read -r key value <<<"$seed"
  redis-cli -p 6379 SET "$key" "$value" NX >/dev/null
done

declare -A stand_in_started=()
started=0
for row in "${PROGRAMS[@]}"; do
  read -r prog stand_ins <<<"$row"
  bin="$build/$prog/$prog"
  [ -x "$bin" ] || continue
  for stand_in in $stand_ins; do
    [ -n "${stand_in_started[$stand_in]:-}" ] && continue
    sbin="$build/devtools/$stand_in/$stand_in"
    if [ ! -x "$sbin" ]; then
      echo "run.sh: stand-in $stand_in of $prog is not built" >&2
      continue
    fi
    # shellcheck disable=SC2086 # the options are words
    "$sbin" ${STAND_IN_ARGS[$stand_in]:-} &
    pids+=($!)
    stand_in_started[$stand_in]=$!
    if [ -n "${STAND_IN_SOCKET[$stand_in]:-}" ]; then
      for _ in $(seq 50); do [ -S "${STAND_IN_SOCKET[$stand_in]}" ] && break; sleep 0.1; done
    fi
    echo "run.sh: started stand-in $stand_in (pid $!)"
  done
  # A program with a folder run/<program> runs in it (hostwarden serves ./hwd_assets from there).
  if [ -d "$root/run/$prog" ]; then (cd "$root/run/$prog" && exec "$bin") & else "$bin" & fi
  pids+=($!)
  started=$((started + 1))
  echo "run.sh: started $prog (pid $!)"
done
if [ "$started" -eq 0 ]; then
  echo "run.sh: no program of the system is built yet; only redis-server runs. Ctrl-C to stop."
fi
echo "run.sh: the board's folders are under run/ (run/var/log/ostrand, run/var/lib/ostrand, ...)"
wait
