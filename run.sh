#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the system on this machine: under one
# board-ns over ./run/ (a mount namespace in which ./run/<path> lies over each of the board's
# folders; the network is shared, so a browser reaches port 2470 and redis-cli port 6379) it starts
# redis-server on 6379 (or uses a Redis already there), then each built program after its stand-ins,
# as devtools/run_table.txt lists them. Like the board's service manager it restarts what ends, with a
# back-off; Ctrl-C stops the programs (last started first), then the stand-ins, then redis-server.
#
# The terminal gets run.sh's own lines: one per program when it starts and when it ends, and every
# five minutes a count of the ERROR and WARN lines the programs wrote. What the programs print goes to
# run/output/<name>.out and .err (their main.log files lie under run/var/log/ostrand/<folder>/).
set -euo pipefail
start_dir=$PWD
cd "$(dirname "$0")"
root=$PWD
run="$root/run"
table="$root/devtools/run_table.txt"
output="$run/output"

# How long an ended process waits before it starts again: 1 s, doubled while it keeps ending within
# kQuickExit seconds of its start, at most kMaxBackoff seconds; reset once it ran longer.
readonly kQuickExit=10 kMaxBackoff=30
# How often the terminal gets the count of ERROR and WARN lines, in seconds.
readonly kReportEvery=300
# An output file that grows past this many bytes is emptied at the next count (the program's main.log
# keeps its lines), so a long run does not fill the disk.
readonly kMaxOutputBytes=$((64 * 1024 * 1024))
# How long a stand-in may take to show what its programs need, and a process to end on SIGTERM.
readonly kReadyWait=15 kStopWait=10

usage() {
  cat <<'EOF'
usage: ./run.sh [--follow NAME] [--build-dir DIR]
       ./run.sh --help

Installs what is missing (Debian 12 packages), builds the release preset and runs the system's
programs with their stand-ins and redis-server, with the board's folders under ./run/. Restarts what
ends (after 1 s, doubling up to 30 s while it keeps ending quickly). Ctrl-C stops everything.

  --follow NAME     also mirror what program or stand-in NAME prints (run/output/NAME.out and .err)
                    on this terminal
  --build-dir DIR   run the programs of an existing build tree (e.g. build/release or build/ci):
                    nothing is installed or built
  --help            this text

Each program's standard output and error go to run/output/<name>.out and .err, its main.log to
run/var/log/ostrand/<folder>/ (README.md lists the folders). One ./run.sh per checkout at a time.
EOF
}

say() { printf 'run.sh %(%H:%M:%S)T %s\n' -1 "$*"; }

follow="" build_dir="" inside=0 external_redis=0
skip=()
while (($#)); do
  case "$1" in
    --help | -h)
      usage
      exit 0
      ;;
    --follow | --build-dir)
      if (($# < 2)); then
        echo "run.sh: $1 needs a value" >&2
        usage >&2
        exit 2
      fi
      if [ "$1" = --follow ]; then follow=$2; else build_dir=$2; fi
      shift 2
      ;;
    # The options below are run.sh's own, from the outer part to the part inside the board.
    --inside-board) inside=1 && shift ;;
    --external-redis) external_redis=1 && shift ;;
    --skip) skip+=("$2") && shift 2 ;;
    *)
      echo "run.sh: unknown option: $1" >&2
      usage >&2
      exit 2
      ;;
  esac
done

# The table's names: programs and stand-ins.
table_names() { awk '$1 == "program" || $1 == "stand-in" { print $2 }' "$table"; }
if [ -n "$follow" ] && ! { [ "$follow" = redis-server ] || table_names | grep -qxF -- "$follow"; }; then
  echo "run.sh: --follow $follow: no such program or stand-in (one of: redis-server $(table_names | tr '\n' ' '))" >&2
  exit 2
fi

# What listens on a TCP port: "hostwarden (pid 12)", "a process this user cannot see", or nothing.
port_holder() {
  local line
  line=$(ss -ltnpH "sport = :$1" 2>/dev/null | head -n 1) || true
  [ -n "$line" ] || return 0
  local who
  who=$(sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1 (pid \2)/p' <<<"$line")
  echo "${who:-a process whose name this user cannot see}"
}

if ((!inside)); then
  mkdir -p "$run"
  # One instance per checkout: the lock is held (fd 9) by this process, which stays the same process
  # through board-ns, until it ends. Its pid is in the file for the next one's message.
  exec 9<>"$run/run.lock"
  if ! flock -n 9; then
    holder=$(head -n 1 "$run/run.lock" 2>/dev/null) || true
    echo "run.sh: another ./run.sh already runs from this checkout (pid ${holder:-unknown}, lock run/run.lock);" \
      "stop it first (Ctrl-C in its terminal, or kill ${holder:-it})" >&2
    exit 1
  fi
  echo "$$" >"$run/run.lock"

  if [ -n "$build_dir" ]; then
    build=$(cd "$start_dir" && cd "$build_dir" && pwd)
  else
    bash scripts/install-deps.sh
    cmake --preset release >/dev/null
    cmake --build --preset release -j "$(nproc)"
    build="$root/build/release"
  fi

  # The ports: 6379 is either a Redis to use or free for ours; 2470 must be free for hostwarden; a
  # service already on 7650 (a real farm-management service) is used instead of the stand-in.
  inner=(--inside-board --build-dir "$build")
  [ -n "$follow" ] && inner+=(--follow "$follow")
  holder=$(port_holder 6379)
  if [ -n "$holder" ]; then
    if [ "$(timeout 5 redis-cli -p 6379 ping 2>&1)" = PONG ]; then
      say "using the Redis already listening on port 6379 ($holder); run.sh neither starts nor restarts it"
      inner+=(--external-redis)
    else
      echo "run.sh: port 6379 is held by $holder, which does not answer as Redis; stop it or free the port" >&2
      exit 1
    fi
  fi
  if [ -x "$build/hostwarden/hostwarden" ]; then
    holder=$(port_holder 2470)
    if [ -n "$holder" ]; then
      echo "run.sh: port 2470 (hostwarden's) is held by $holder; stop it first" >&2
      exit 1
    fi
  fi
  holder=$(port_holder 7650)
  if [ -n "$holder" ]; then
    say "port 7650 is held by $holder: the programs talk to it; the farm-management stand-in is not started"
    inner+=(--skip farm-sim)
  fi

  # logferry's five watched log folders (it ends when one is missing).
  mkdir -p "$run"/var/log/ostrand/{fieldhub,samplejournal,tarn_modem,tarn_modem_status,tarn_spi}
  # hostwarden's world: the two installation folders and the active link in the home folder, a
  # sample hotspot configuration, and its working folder with a placeholder front end.
  mkdir -p "$run"/home/rock/vardel_A "$run"/home/rock/vardel_B "$run"/etc/hostapd "$run"/hostwarden "$run"/farm-sim
  [ -L "$run"/home/rock/vardel_link ] || ln -s /home/rock/vardel_A "$run"/home/rock/vardel_link
  [ -e "$run"/etc/hostapd/hostapd.conf ] ||
    printf 'interface=wlan0\ndriver=nl80211\nssid=vardel-dev\nhw_mode=g\nchannel=6\ncountry_code=DE\nwpa=2\nwpa_passphrase=vardel-dev-pass\nwpa_key_mgmt=WPA-PSK\n' \
      >"$run"/etc/hostapd/hostapd.conf
  [ -e "$run"/hostwarden/hwd_assets ] || cp -r devtools/hwd_assets "$run"/hostwarden/hwd_assets
  # The installed version in vardel_A, as an update leaves it (metadata and the two scripts that a
  # swap runs), unless an installation is there: GET /api/update/active answers as on a board.
  installed="$run"/home/rock/vardel_A
  if [ ! -e "$installed/info.json" ] && [ ! -e "$installed/version.txt" ]; then
    printf '#!/bin/bash\necho "development installation: nothing to start here (run.sh restarts hostwarden)"\n' \
      >"$installed/update_start.sh"
    printf '#!/bin/bash\necho "development installation: nothing to stop here"\n' >"$installed/update_stop.sh"
    chmod +x "$installed"/update_start.sh "$installed"/update_stop.sh
    version=$(sed -n 's/^set(VARDEL_VERSION "\(.*\)")$/\1/p' CMakeLists.txt)
    # The tree hash: for each file but the metadata, in path order, NUL, path, NUL, content; then the
    # product name.
    hash=$({
      for file in update_start.sh update_stop.sh; do
        printf '\0%s\0' "$file"
        cat "$installed/$file"
      done
      printf 'vardel'
    } | sha256sum | cut -d' ' -f1)
    printf '{"version":"%s","product":"vardel","hash":"%s"}\n' "$version" "$hash" >"$installed/info.json"
  fi
  # A provisioned board, so that the programs find what a cart has (the stored parameters come from
  # devtools/mcu-sim/cart_settings.txt when Redis starts): the processor's thermal zone in millidegrees
  # Celsius (edit it to watch the temperature warning), and the certificate pair that the cloud
  # stand-in issues, made here (no key is kept in the checkout) and made again within 60 days of its
  # expiry, as the cloud renews one. tlsforge fetches and installs it under run/var/lib/ostrand/certs.
  mkdir -p "$run"/sys/class/thermal/thermal_zone0 "$run"/cloud-sim/certs
  [ -e "$run"/sys/class/thermal/thermal_zone0/temp ] || echo 47500 >"$run"/sys/class/thermal/thermal_zone0/temp
  [ -e "$run"/sys/class/thermal/thermal_zone0/type ] || echo cpu-thermal >"$run"/sys/class/thermal/thermal_zone0/type
  certs="$run"/cloud-sim/certs
  if ! openssl x509 -in "$certs/bundle.cert" -noout -checkend $((60 * 86400)) >/dev/null 2>&1 ||
    [ ! -s "$certs/privkey.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 \
      -subj "/CN=vardel-dev.local" -addext "subjectAltName=DNS:vardel-dev.local,DNS:localhost" \
      -keyout "$certs/privkey.pem.new" -out "$certs/bundle.cert.new" 2>/dev/null &&
      mv "$certs/privkey.pem.new" "$certs/privkey.pem" && mv "$certs/bundle.cert.new" "$certs/bundle.cert" ||
      echo "run.sh: could not make the cloud stand-in's certificate pair with openssl; tlsforge will find none" >&2
  fi
  exec "$build/devtools/board-ns" "$run" -- bash "$root/run.sh" "${inner[@]}"
fi

# ---- From here on: inside the board's mount namespace. ------------------------------------------------
set +e
build=$build_dir
mkdir -p "$output"
# Command stand-ins (shutdown, reboot, ...) come first on every program's PATH. The stand-in mmcli /
# nmcli (devtools/bin) reach the simulated modem through a variable that only they read.
export PATH="$root/devtools/bin:$build/devtools/bin:$PATH"
export VARDEL_MODEM_SIM_SOCKET="$run/modem-sim.sock"
# The log store's token, which a cart's service environment holds (yours, when set, is kept): logferry
# runs as on a cart, and the seeded empty filter list admits no file for upload.
export BRENIC_TOKEN=${BRENIC_TOKEN:-dev-brenic-token}

now_ms=0
clock() { now_ms=$((${EPOCHREALTIME/./} / 1000)); }

# The supervised processes ("slots"), in start order; one entry per slot in each array.
names=() kinds=() bins=() argvs=() dirs=() readies=() needs=() pids=() started=() backoffs=() dues=()
err_at=() out_at=() shown=()
declare -A slot_of=()
add_slot() { # name kind bin args(\x1f-separated) dir ready needs
  local i=${#names[@]}
  names[i]=$1 kinds[i]=$2 bins[i]=$3 argvs[i]=$4 dirs[i]=$5 readies[i]=$6 needs[i]=$7
  pids[i]="" started[i]=0 backoffs[i]=1 dues[i]=-1 err_at[i]=0 out_at[i]=0 shown[i]=0
  slot_of[$1]=$i
}

skipped() {
  local s
  for s in "${skip[@]}"; do [ "$s" = "$1" ] && return 0; done
  return 1
}

if ((!external_redis)); then
  add_slot redis-server redis "$(command -v redis-server)" \
    "$(printf '%s\x1f' --port 6379 --bind 127.0.0.1 --dir "$run/redis" --save '' --appendonly no --logfile '')" \
    "" "" ""
  mkdir -p "$run/redis"
fi

# The programs that run once (see the table): their end with status 0 is their finish.
declare -A one_shot=()
while read -r kind name _; do
  [ "$kind" = one-shot ] && one_shot[$name]=1
done <"$table"

declare -A stand_in_ready=() stand_in_args=()
while read -r kind name ready rest; do
  [ "$kind" = stand-in ] || continue
  stand_in_ready[$name]=${ready//\{run\}/$run}
  rest=${rest//\{run\}/$run}
  read -ra words <<<"$rest"
  stand_in_args[$name]=$( ((${#words[@]})) && printf '%s\x1f' "${words[@]}")
done <"$table"

not_built=()
while read -r kind name folder stand_ins; do
  [ "$kind" = program ] || continue
  bin="$build/$name/$name"
  if [ ! -x "$bin" ]; then
    not_built+=("$name")
    continue
  fi
  wanted=""
  for stand_in in $stand_ins; do
    if [ -z "${slot_of[$stand_in]:-}" ] && ! skipped "$stand_in"; then
      sbin="$build/devtools/$stand_in/$stand_in"
      if [ ! -x "$sbin" ]; then
        say "stand-in $stand_in of $name is not built"
        skip+=("$stand_in")
        continue
      fi
      add_slot "$stand_in" stand-in "$sbin" "${stand_in_args[$stand_in]:-}" "" "${stand_in_ready[$stand_in]:--}" ""
    fi
    skipped "$stand_in" || wanted+=" $stand_in"
  done
  dir=""
  [ -d "$run/$name" ] && dir="$run/$name"
  add_slot "$name" program "$bin" "" "$dir" - "${wanted# }"
  log_folder[${slot_of[$name]}]=$folder
done <"$table"

# What the programs need on an empty Redis: the development settings, and the stored parameters of a
# provisioned cart (its serial, the cloud's address, ...); values already set are kept.
seed_settings() {
  # One redis-cli for all (a hundred and more starts take seconds on a busy machine): each line as
  # "SET KEY VALUE NX" in Redis's own protocol, lengths in bytes.
  local key value LC_ALL=C
  cat "$root/devtools/mcu-sim/dev_settings.txt" "$root/devtools/mcu-sim/cart_settings.txt" |
    while read -r key value; do
      case "$key" in "" | "#"*) continue ;; esac
      printf '*4\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n$2\r\nNX\r\n' "${#key}" "$key" "${#value}" "$value"
    done | redis-cli -p 6379 --pipe >/dev/null
}

# Whether what a slot offers its programs is there: the Redis answers, the socket exists, the port
# listens.
is_ready() {
  local i=$1 ready=${readies[$1]}
  case "${kinds[i]}" in
    redis) [ "$(timeout 5 redis-cli -p 6379 ping 2>/dev/null)" = PONG ] ;;
    *)
      case "$ready" in
        -) return 0 ;;
        tcp:*) [ -n "$(ss -ltnH "sport = :${ready#tcp:}" 2>/dev/null)" ] ;;
        *) [ -S "$ready" ] ;;
      esac
      ;;
  esac
}

alive() { [ -n "${pids[$1]}" ]; }

# The last line a slot wrote on standard error since its start, else on standard output.
last_words() {
  local i=$1 line
  line=$(tail -c +$((err_at[i] + 1)) "$output/${names[i]}.err" 2>/dev/null | tail -n 1)
  [ -n "$line" ] || line=$(tail -c +$((out_at[i] + 1)) "$output/${names[i]}.out" 2>/dev/null | tail -n 1)
  echo "${line:-(no output)}"
}

start_slot() {
  local i=$1 name=${names[$1]} args=()
  local out="$output/$name.out" err="$output/$name.err"
  [ -n "${argvs[i]}" ] && IFS=$'\x1f' read -ra args <<<"${argvs[i]}"
  err_at[i]=$(stat -c %s "$err" 2>/dev/null || echo 0)
  out_at[i]=$(stat -c %s "$out" 2>/dev/null || echo 0)
  # Each in a session of its own: a Ctrl-C on the terminal reaches run.sh alone, which then stops
  # them in order. The lock's descriptor stays with run.sh.
  if [ -n "${dirs[i]}" ]; then
    (cd "${dirs[i]}" && exec setsid "${bins[i]}" "${args[@]}" >>"$out" 2>>"$err" </dev/null 9>&-) &
  else
    setsid "${bins[i]}" "${args[@]}" >>"$out" 2>>"$err" </dev/null 9>&- &
  fi
  pids[i]=$!
  clock
  started[i]=$now_ms
  dues[i]=-1
}

# Starts slot i and waits (bounded) until it offers what its programs need.
bring_up() {
  local i=$1 verb=$2 waited=0
  start_slot "$i"
  while ! is_ready "$i" && ((waited < kReadyWait * 10)) && ! ended "$i"; do
    sleep 0.1
    waited=$((waited + 1))
  done
  local where=""
  if ((!shown[i])); then
    shown[i]=1
    where="; output run/output/${names[i]}.out, .err"
    [ -n "${log_folder[i]:-}" ] && where+="; log run/var/log/ostrand/${log_folder[i]}/main.log"
  fi
  local what=${names[i]}
  [ "${kinds[i]}" = stand-in ] && what="stand-in $what"
  say "$verb $what (pid ${pids[i]}$where)"
  if [ "${kinds[i]}" = redis ] && is_ready "$i"; then seed_settings; fi
  if ! is_ready "$i" && ! ended "$i"; then say "${names[i]} is not ready after ${kReadyWait} s"; fi
}

# Whether slot i's process has ended (it is then reaped by the main loop's wait).
ended() {
  local stat
  [ -n "${pids[$1]}" ] || return 0
  stat=$(cat "/proc/${pids[$1]}/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

describe_status() {
  if (($1 > 128)); then echo "signal $(($1 - 128)) ($(kill -l $(($1 - 128)) 2>/dev/null))"; else echo "status $1"; fi
}

# Slot i's process ended with status st: say so and schedule its restart.
on_exit() {
  local i=$1 st=$2
  clock
  local ran=$(((now_ms - started[i]) / 1000))
  pids[i]=""
  if ((st == 0)) && [ -n "${one_shot[${names[i]}]:-}" ]; then
    say "${names[i]} finished (status 0 after $ran s); it runs once and is not started again"
    return 0
  fi
  ((ran >= kQuickExit)) && backoffs[i]=1
  local delay=${backoffs[i]}
  backoffs[i]=$((delay * 2 > kMaxBackoff ? kMaxBackoff : delay * 2))
  dues[i]=$((now_ms + delay * 1000))
  say "${names[i]} ended with $(describe_status "$st") after $ran s; restarting in $delay s; its last line: $(last_words "$i")"
}

# Restarts what is due, once what it needs runs (its stand-ins, the Redis run.sh started).
restart_due() {
  local i n
  clock
  for ((i = 0; i < ${#names[@]}; i++)); do
    ((dues[i] >= 0 && now_ms >= dues[i])) || continue
    if [ "${kinds[i]}" = program ]; then
      if [ -n "${slot_of[redis-server]:-}" ] && ! alive "${slot_of[redis-server]}"; then continue; fi
      local waiting=0
      for n in ${needs[i]}; do alive "${slot_of[$n]}" || waiting=1; done
      ((waiting)) && continue
    fi
    bring_up "$i" restarted
  done
}

# Every kReportEvery seconds: the ERROR and WARN lines each slot printed since the last count.
declare -A counted_at=()
report_counts() {
  local i parts=() counts
  for ((i = 0; i < ${#names[@]}; i++)); do
    local file="$output/${names[i]}.out" size
    size=$(stat -c %s "$file" 2>/dev/null || echo 0)
    local from=${counted_at[$i]:-0}
    ((size < from)) && from=0
    counts=$(tail -c +$((from + 1)) "$file" 2>/dev/null | head -c $((size - from)) |
      awk '$2 == "ERROR" { e++ } $2 == "WARN" { w++ } END { print e + 0, w + 0 }')
    counted_at[$i]=$size
    if ((size > kMaxOutputBytes)); then
      : >"$file"
      counted_at[$i]=0 out_at[i]=0
      say "run/output/${names[i]}.out passed $((kMaxOutputBytes / 1024 / 1024)) MiB and was emptied"
    fi
    read -r e w <<<"$counts"
    ((e + w > 0)) && parts+=("${names[i]} $e ERROR $w WARN")
  done
  if ((${#parts[@]})); then
    local joined
    joined=$(printf '%s; ' "${parts[@]}")
    say "last $((kReportEvery / 60)) min: ${joined%; }"
  else
    say "last $((kReportEvery / 60)) min: no ERROR or WARN line"
  fi
}

stop_pid() { # slot
  local i=$1 pid=${pids[$1]} waited=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  while ! ended "$i" && ((waited < kStopWait * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  ended "$i" || kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pids[i]=""
  say "stopped ${names[i]} (pid $pid)"
}

stopping=0
stopped=0
stop_all() {
  ((stopped)) && return
  stopped=1
  trap '' INT TERM HUP
  say "stopping: the programs (last started first), then the stand-ins, then redis-server"
  local kind i
  for kind in program stand-in redis; do
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do
      [ "${kinds[i]}" = "$kind" ] && stop_pid "$i"
    done
  done
  [ -n "${tick:-}" ] && kill "$tick" 2>/dev/null
  [ -n "${follower:-}" ] && kill "$follower" 2>/dev/null
  wait 2>/dev/null
}
trap stop_all EXIT
trap 'stopping=1' INT TERM HUP

# Fresh output files for this run; --follow mirrors one of them from the start.
for name in "${names[@]}"; do : >"$output/$name.out" && : >"$output/$name.err"; done
follower=""
if [ -n "$follow" ]; then
  : >>"$output/$follow.out" && : >>"$output/$follow.err"
  tail -q -n +1 -F "$output/$follow.out" "$output/$follow.err" 2>/dev/null &
  follower=$!
fi

if ((external_redis)); then seed_settings; fi
for ((i = 0; i < ${#names[@]} && !stopping; i++)); do bring_up "$i" started; done
((${#not_built[@]})) && say "not built, so not started: ${not_built[*]}"
if ((${#names[@]} == 0 || (${#names[@]} == 1 && !external_redis))); then
  say "no program of the system is built yet; only redis-server runs. Ctrl-C to stop."
fi
say "running; the board's folders are under run/ (run/var/log/ostrand, run/var/lib/ostrand, run/home/rock, ...). Ctrl-C to stop."

clock
next_report=$((now_ms + kReportEvery * 1000))
tick=""
while ((!stopping)); do
  [ -n "$tick" ] || {
    sleep 0.5 &
    tick=$!
  }
  # (bash's own notice of a job killed by a signal goes nowhere: on_exit says it)
  { wait -n -p done_pid; } 2>/dev/null
  st=$?
  ((stopping)) && break
  if [ "${done_pid:-}" = "$tick" ]; then
    tick=""
  elif [ -n "${done_pid:-}" ]; then
    for ((i = 0; i < ${#names[@]}; i++)); do
      if [ "${pids[i]}" = "$done_pid" ]; then on_exit "$i" "$st" && break; fi
    done
  fi
  restart_due
  clock
  if ((now_ms >= next_report)); then
    report_counts
    next_report=$((now_ms + kReportEvery * 1000))
  fi
done
