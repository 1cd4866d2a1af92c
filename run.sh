#!/usr/bin/env bash
# Installs what is missing, builds the release preset, starts a private redis-server under ./run/
# and the system's programs that can run on this machine, with development folders under ./run/.
# Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

mkdir -p run/redis run/log run/home run/certs
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

# The programs connect to redis://localhost (port 6379); an already running server is used as is.
if redis-cli -p 6379 ping >/dev/null 2>&1; then
  echo "run.sh: using the redis-server already listening on port 6379"
else
  redis-server --port 6379 --bind 127.0.0.1 --dir "$root/run/redis" --save '' --appendonly no \
    --logfile "$root/run/redis/redis.log" &
  pids+=($!)
  for _ in $(seq 50); do redis-cli -p 6379 ping >/dev/null 2>&1 && break; sleep 0.1; done
  echo "run.sh: redis-server started (pid ${pids[0]}, folder run/redis)"
fi

# The simulated modem: the modem programs run the stand-in mmcli / nmcli (first on PATH), which ask it.
if [ -x build/release/devtools/modem-sim/modem-sim ]; then
  export VARDEL_MODEM_SIM_SOCKET="$root/run/modem-sim.sock"
  export PATH="$root/build/release/devtools/bin:$PATH"
  build/release/devtools/modem-sim/modem-sim --socket "$VARDEL_MODEM_SIM_SOCKET" &
  pids+=($!)
fi

started=0
for prog in rigbridge hostwarden cellwatch cellkeeper eventrelay farmmirror fixcaster logferry \
            samplejournal beaconhand tlsforge tunnelplan; do
  bin="build/release/$prog/$prog"
  [ -x "$bin" ] || continue
  mkdir -p "run/log/$prog"
  LOG_FOLDER="$root/run/log/$prog" CERT_FOLDER="$root/run/certs" HOME="$root/run/home" "$bin" &
  pids+=($!)
  started=$((started + 1))
  echo "run.sh: started $prog (pid $!, logs in run/log/$prog)"
done
if [ "$started" -eq 0 ]; then
  echo "run.sh: no program of the system is built yet; only redis-server runs. Ctrl-C to stop."
fi
wait
