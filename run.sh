#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the system on this machine: under one
# board-ns over ./run/ (a mount namespace in which ./run/<path> lies over each of the board's
# folders; the network is shared, so a browser reaches port 2470 and redis-cli port 6379) it starts
# redis-server on 6379 (or uses a Redis already there) and the stand-ins side by side, then each built
# program once its stand-ins are ready, as devtools/run_table.txt lists them. Like the board's service
# manager it restarts what ends, with a back-off; Ctrl-C stops the programs (in the table's reverse
# order), then the stand-ins, then redis-server.
# The board is a PID namespace of its own too: whatever ends run.sh (kill -9 included) ends everything
# it started.
#
# The terminal gets run.sh's own lines: one per program when it starts and when it ends, and every
# five minutes a count of the ERROR and WARN lines the programs wrote. What the programs print goes to
# run/output/<name>.out and .err (their main.log files lie under run/var/log/ostrand/<folder>/).
set -euo pipefail
# A reader that goes away (`./run.sh | tee run.log` and Ctrl-C, `./run.sh | head`) must not end run.sh
# before its stop: a write to it fails and is ignored. (Caught, not ignored: an ignored SIGPIPE would
# be the programs' too.)
trap : PIPE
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
readonly kReportEvery=${VARDEL_RUN_SH_REPORT_EVERY:-300}
# An output file (.out or .err) that grows past this many bytes is emptied at the next count (the
# program's main.log keeps its lines), so a long run does not fill the disk. (Both can be set smaller
# through the environment, as run.sh's tests do.)
readonly kMaxOutputBytes=${VARDEL_RUN_SH_MAX_OUTPUT_BYTES:-$((64 * 1024 * 1024))}
# How long a stand-in may take to show what its programs need, and a process to end on SIGTERM.
readonly kReadyWait=15 kStopWait=10
# The disk of run/ counts as full below this many free bytes: the programs' logs and data logs are
# then lost as they are written. (Smaller through the environment, as run.sh's tests make it.)
readonly kMinFreeBytes=${VARDEL_RUN_SH_MIN_FREE_BYTES:-$((16 * 1024 * 1024))}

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

say() { printf 'run.sh %(%H:%M:%S)T %s\n' -1 "$*" 2>/dev/null || true; }

# The start time of process PID (field 22 of /proc/PID/stat) in REPLY; false when there is no such
# process. No fork: the main loop asks it of every slot twice a second.
start_time_of() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # (numbers and a state letter after the name: nothing a glob would expand)
  # shellcheck disable=SC2206
  fields=(${stat##*) })
  REPLY=${fields[19]}
}

# Whether PID is still the process that started at START: its start time is the same (alive, or a
# zombie not yet collected). A pid whose process ended may be another's by now.
owned() { start_time_of "$1" && [ "$REPLY" = "$2" ]; }

now_ms=0
clock() { now_ms=$((${EPOCHREALTIME/./} / 1000)); }

# Sends signal SIG (0: only asks) to process group PGID, which run.sh started with a leader that
# started at START, if it is still there and ours; false when it is not. While the leader runs (or is
# an uncollected zombie) its start time shows the group is ours. Once it was collected the group may
# live on in its other processes, and while it does, no new process can get its number: so a group
# of that number is ours as long as no process of that pid runs that started at another time.
signal_own_group() { # PGID START SIG
  if start_time_of "$1"; then
    [ "$REPLY" = "$2" ] || return 1
    # (just started, it may not lead its group yet; and a zombie alone is no group)
    kill "-$3" -- "-$1" 2>/dev/null || kill "-$3" "$1" 2>/dev/null
    return 0
  fi
  kill "-$3" -- "-$1" 2>/dev/null
}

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

# What listens on TCP ports, "LISTEN 0 511 0.0.0.0:2470 0.0.0.0:* users:(("hostwarden",pid=12,fd=7))"
# a line: taken once for all the ports a check asks about (one `ss`, not one per port).
ports_listing=""
take_ports_listing() { ports_listing=$(ss -ltnpH 2>/dev/null) || ports_listing=""; }

# What listens on a TCP port of the last listing, in REPLY: "hostwarden (pid 12)", "a process whose
# name this user cannot see", or nothing.
port_holder() {
  local state address rest
  REPLY=""
  while read -r state _ _ address rest; do
    [ -n "$address" ] && [ "${address##*:}" = "$1" ] || continue
    if [[ "$rest" =~ users:\(\(\"([^\"]*)\",pid=([0-9]+) ]]; then
      REPLY="${BASH_REMATCH[1]} (pid ${BASH_REMATCH[2]})"
    else
      REPLY="a process whose name this user cannot see"
    fi
    return 0
  done <<<"$ports_listing"
  return 0
}

# Whether the process that holds a port (port_holder's text) is one that an earlier ./run.sh of this
# checkout left running (before run.sh ran the board in a PID namespace, which ends with it, a
# `kill -9` of run.sh left its processes behind): it works in run/ (redis-server) or runs a program
# of this checkout's build. Such a Redis or farm-sim is not used as if it were the user's.
left_behind() { # holder build-dir
  [[ "$1" =~ \(pid\ ([0-9]+)\)$ ]] || return 1
  local pid=${BASH_REMATCH[1]} cwd exe
  cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || true
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || true
  [[ "$cwd" == "$run" || "$cwd" == "$run"/* || "$exe" == "$root"/* || (-n "$2" && "$exe" == "$2"/*) ]]
}
refuse_left_behind() { # port holder
  [[ "$2" =~ \(pid\ ([0-9]+)\)$ ]]
  echo "run.sh: port $1 is held by $2, which an earlier ./run.sh of this checkout left running (it was" \
    "killed before it could stop it); end it (kill ${BASH_REMATCH[1]}, and the rest of what that run left, e.g. the" \
    "programs that run from its build tree) and start again" >&2
  exit 1
}

# Whether the process that holds a port (port_holder's text) is one that the ./run.sh of another
# checkout runs: it runs under a shell of run.sh inside a board (.../run.sh --inside-board), whose
# board-ns, two processes up, is that ./run.sh (it execs board-ns). Says "the ./run.sh of CHECKOUT
# (pid N)" in REPLY, with the pid the user knows.
other_run_sh() { # holder
  [[ "$1" =~ \(pid\ ([0-9]+)\)$ ]] || return 1
  local pid=${BASH_REMATCH[1]} up args=()
  for ((up = 0; up < 32 && pid > 1; up++)); do
    mapfile -d '' args 2>/dev/null <"/proc/$pid/cmdline" || return 1
    if [[ "${args[1]:-}" == */run.sh && "${args[2]:-}" == --inside-board ]]; then
      [ "${args[1]%/run.sh}" != "$root" ] && parent_of "$pid" && parent_of "$REPLY" || return 1
      REPLY="the ./run.sh of ${args[1]%/run.sh} (pid $REPLY)"
      return 0
    fi
    parent_of "$pid" || return 1
    pid=$REPLY
  done
  return 1
}
parent_of() {
  local stat fields
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # shellcheck disable=SC2206
  fields=(${stat##*) })
  REPLY=${fields[1]}
}
refuse_other_run_sh() { # port name holder
  echo "run.sh: port $1 ($2's) is held by $3, which $REPLY runs: one system at a time runs on a machine;" \
    "stop that one first (Ctrl-C in its terminal, or kill ${REPLY##* (pid }" >&2
  exit 1
}

# The TCP ports the table's programs ("listens") and stand-ins (READY tcp:PORT) listen on, as lines
# "NAME PORT RELATIVE-PATH-OF-ITS-BINARY".
table_ports() {
  awk '$1 == "listens" { print $2, $3, $2 "/" $2 }
       $1 == "stand-in" && $3 ~ /^tcp:/ { print $2, substr($3, 5), "devtools/" $2 "/" $2 }' "$table"
}

# The ports: 6379 is either a Redis to use or free for ours; each port of the table must be free for
# its program or stand-in, but a service already on farm-sim's (a real farm-management service) is
# used instead of the stand-in. Ends run.sh when a port is taken; sets port_args, run.sh's options for
# the part inside the board, and says what it found when asked to announce (the check before a build
# says only what stops run.sh).
check_ports() { # build-dir announce|quiet
  local build=$1 announce=$2 holder name port binary
  port_args=()
  take_ports_listing
  port_holder 6379
  holder=$REPLY
  if [ -n "$holder" ]; then
    other_run_sh "$holder" && refuse_other_run_sh 6379 Redis "$holder"
    if [ "$(timeout 5 redis-cli -p 6379 ping 2>&1)" = PONG ]; then
      left_behind "$holder" "$build" && refuse_left_behind 6379 "$holder"
      [ "$announce" = announce ] &&
        say "using the Redis already listening on port 6379 ($holder); run.sh neither starts nor restarts it"
      port_args+=(--external-redis)
    else
      echo "run.sh: port 6379 is held by $holder, which does not answer as Redis; stop it or free the port" >&2
      exit 1
    fi
  fi
  while read -r name port binary; do
    # (before a build, the programs are not there yet but will be)
    [ "$announce" = quiet ] || [ -x "$build/$binary" ] || continue
    port_holder "$port"
    holder=$REPLY
    [ -n "$holder" ] || continue
    other_run_sh "$holder" && refuse_other_run_sh "$port" "$name" "$holder"
    if [ "$name" = farm-sim ]; then
      left_behind "$holder" "$build" && refuse_left_behind "$port" "$holder"
      [ "$announce" = announce ] &&
        say "port $port is held by $holder: the programs talk to it; the farm-management stand-in is not started"
      port_args+=(--skip farm-sim)
    else
      echo "run.sh: port $port ($name's) is held by $holder; stop it first" >&2
      exit 1
    fi
  done < <(table_ports)
  return 0
}

# What to do about a full disk.
readonly kFreeSpace="free space on that disk (run/var/log/ostrand holds the programs' logs, run/output what they print)"

# The bytes free on the disk of run/ (for run.sh's user) in REPLY; false when it cannot be told.
free_bytes() {
  local blocks
  blocks=$(stat -f -c '%a %S' "$run" 2>/dev/null) || return 1
  REPLY=$((${blocks% *} * ${blocks#* }))
}
mib() { echo "$(($1 / 1024 / 1024)) MiB"; }

# run/ cannot be written: after a `sudo ./run.sh` its files belong to root, or the disk is full. Says
# which and what to do, and ends run.sh.
cannot_write() { # path bash's-message
  local what=${1#"$root"/} reason=${2##*: } owner
  case "$reason" in
    "No space left on device" | "Disk quota exceeded")
      echo "run.sh: cannot write $what: $reason; $kFreeSpace and start again" >&2
      ;;
    "Read-only file system")
      echo "run.sh: cannot write $what: $reason; run ./run.sh from a checkout on a writable disk" >&2
      ;;
    "Permission denied" | "Operation not permitted")
      owner=$(stat -c %U "$1" 2>/dev/null || stat -c %U "$(dirname "$1")" 2>/dev/null || echo "another user")
      echo "run.sh: cannot write $what: $reason (it belongs to $owner; a 'sudo ./run.sh' leaves run/ to" \
        "root); give it back with 'sudo chown -R $(id -un): $run' and start again" >&2
      ;;
    *) echo "run.sh: cannot write $what: ${reason:-unknown error}" >&2 ;;
  esac
  exit 1
}

# The board is a mount and a PID namespace, in a user namespace of its own when run.sh does not run as
# root. Where the kernel refuses them (a hardened setting, a security module's policy, a container's
# seccomp profile), says so with the cause and what to do, and ends run.sh: before anything is
# installed or built, not after the first build.
check_namespaces() {
  local flags=(--mount --pid --fork) error cause remedy setting value
  ((EUID == 0)) || flags=(--user --map-root-user "${flags[@]}")
  error=$(unshare "${flags[@]}" true 2>&1) && return 0
  error=${error##*: }
  if ((EUID == 0)); then
    echo "run.sh: the board runs in mount and PID namespaces of its own, and this machine refuses them even to" \
      "root (unshare: ${error:-failed}): in a container, one without CAP_SYS_ADMIN or with a seccomp profile" \
      "that refuses unshare; run ./run.sh on the machine itself, or in a container started with --privileged" >&2
    exit 1
  fi
  cause="a security policy refuses them here (in a container: its seccomp profile or a missing capability)"
  remedy="run ./run.sh where user namespaces are allowed"
  for setting in kernel.unprivileged_userns_clone=0 kernel.apparmor_restrict_unprivileged_userns=1 \
    user.max_user_namespaces=0; do
    value=$(cat "/proc/sys/$(tr . / <<<"${setting%=*}")" 2>/dev/null) || continue
    [ "$value" = "${setting#*=}" ] || continue
    cause="the kernel setting ${setting%=*} is $value"
    case "$setting" in
      kernel.unprivileged_userns_clone=*) remedy="allow them with 'sudo sysctl -w kernel.unprivileged_userns_clone=1'" ;;
      kernel.apparmor*) remedy="allow them with 'sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0'" ;;
      user.*) remedy="allow them with 'sudo sysctl -w user.max_user_namespaces=15000'" ;;
    esac
    remedy+=" (a file in /etc/sysctl.d/ keeps it after a reboot)"
    break
  done
  echo "run.sh: the board runs in a user namespace of its own when run.sh is not root, and this machine refuses" \
    "user namespaces to users (unshare: ${error:-failed}): $cause; $remedy, or run 'sudo ./run.sh' (run/ is then" \
    "root's: 'sudo chown -R $(id -un): $run' gives it back)" >&2
  exit 1
}

# The step of the installation or the build that runs now: run.sh waits for it as a child, so that
# a signal reaches run.sh at once (bash defers a trap until a command in the foreground ends), and
# ends it on its way out: SIGTERM, SIGKILL after kStopWait seconds. The build's steps lead a process
# group of their own (all of it is ended, the compilers included) and get SIGTERM also when run.sh is
# killed (setpriv's parent-death signal): ninja then ends the commands it runs. The installation
# stays in the terminal's process group, where sudo can ask for a password (Ctrl-C reaches it
# there); an apt-get that it runs is left to finish, since a dpkg ended midway leaves a broken
# package database.
step_pid="" step_start="" step_group=0
run_step() { # group|terminal COMMAND...
  step_group=0
  [ "$1" = group ] && step_group=1
  shift
  if ((step_group)); then
    setsid setpriv --pdeathsig TERM -- "$@" 9>&- &
  else
    "$@" 9>&- &
  fi
  step_pid=$!
  step_start=""
  start_time_of "$step_pid" && step_start=$REPLY
  local st=0
  wait "$step_pid" || st=$?
  step_pid=""
  return "$st"
}
end_step() {
  [ -n "$step_pid" ] || return 0
  local pid=$step_pid sig=TERM until
  step_pid=""
  [ -n "$step_start" ] || return 0
  say "stopping: ending the build step (pid $pid) that runs"
  clock
  until=$((now_ms + kStopWait * 1000))
  while :; do
    if ((step_group)); then
      signal_own_group "$pid" "$step_start" "$sig" || break
    else
      owned "$pid" "$step_start" && kill "-$sig" "$pid" 2>/dev/null || break
    fi
    [ "$sig" = KILL ] && break
    sig=0
    clock
    ((now_ms < until)) || sig=KILL
    sleep 0.1
  done
  # (its status is the build's, not run.sh's: under `set -e` a failed wait here would end run.sh
  # with it, in place of the status of the signal that stopped run.sh)
  { wait "$pid"; } 2>/dev/null || true
  return 0
}

if ((!inside)); then
  # An existing build tree: the folder, and board-ns in it (what a build of this checkout makes).
  if [ -n "$build_dir" ]; then
    if ! build_dir_abs=$(cd "$start_dir" && cd "$build_dir" 2>/dev/null && pwd); then
      echo "run.sh: --build-dir $build_dir: no such folder; pass the folder of a build of this checkout" \
        "(e.g. build/release after 'cmake --preset release && cmake --build --preset release')," \
        "or leave --build-dir out and run.sh builds build/release" >&2
      exit 2
    fi
    if [ ! -x "$build_dir_abs/devtools/board-ns" ]; then
      echo "run.sh: --build-dir $build_dir: not a build tree of this checkout (it has no devtools/board-ns);" \
        "pass the folder that 'cmake --preset NAME' made (build/release, build/ci, ...), built," \
        "or leave --build-dir out and run.sh builds build/release" >&2
      exit 2
    fi
  fi

  check_namespaces
  error=$(mkdir -p "$run" 2>&1) || cannot_write "$run" "$error"
  error=$({ : >>"$run/run.lock"; } 2>&1) || cannot_write "$run/run.lock" "$error"
  # One instance per checkout: the lock is held (fd 9) by this process, which stays the same process
  # through board-ns, until it ends. Its pid is in the file for the next one's message. No child
  # keeps the descriptor (each long-lived one is started with 9>&-): a lock that outlived run.sh would
  # name a pid that is gone.
  exec 9<>"$run/run.lock"
  if ! flock -n 9; then
    holder=$(head -n 1 "$run/run.lock" 2>/dev/null) || true
    echo "run.sh: another ./run.sh already runs from this checkout (pid ${holder:-unknown}, lock run/run.lock);" \
      "stop it first (Ctrl-C in its terminal, or kill ${holder:-it})" >&2
    exit 1
  fi
  error=$({ echo "$$" >"$run/run.lock"; } 2>&1) || cannot_write "$run/run.lock" "$error"
  # (a run/ of an earlier run takes a few bytes more without a word on a full disk: what the programs
  # write next would be lost)
  if free_bytes && ((REPLY < kMinFreeBytes)); then
    echo "run.sh: the disk of run/ is full ($(mib "$REPLY") free, less than $(mib "$kMinFreeBytes")): the" \
      "programs could not write their logs; $kFreeSpace and start again" >&2
    exit 1
  fi

  if [ -n "$build_dir" ]; then
    build=$build_dir_abs
    check_ports "$build" announce
  else
    # Before the build (the first one takes minutes), and again after it, in case something took a
    # port meanwhile.
    check_ports "$root/build/release" quiet
    trap 'end_step; exit 130' INT
    trap 'end_step; exit 143' TERM
    trap 'end_step; exit 129' HUP
    run_step terminal bash scripts/install-deps.sh
    # The configure step only for a tree not configured yet, or after the presets changed: ninja runs
    # cmake again by itself when a CMakeLists.txt or a file of cmake/ changed, and a configure of a
    # configured tree cost every start seconds.
    release="$root/build/release"
    if [ ! -f "$release/build.ninja" ]; then
      say "building the release preset in build/release: the first build takes many minutes (ninja counts" \
        "its steps below); with the tree built, ./run.sh starts in seconds"
    fi
    if [ ! -f "$release/build.ninja" ] || [ ! -f "$release/CMakeCache.txt" ] ||
      [ "$root/CMakePresets.json" -nt "$release/CMakeCache.txt" ]; then
      run_step group cmake --preset release >/dev/null
    fi
    # (ninja itself, not `cmake --build`: cmake does not pass a SIGTERM on to the ninja it runs, and
    # ninja passes it on to every command it runs)
    run_step group ninja -C "$root/build/release" -j "$(nproc)"
    trap - INT TERM HUP
    build="$root/build/release"
    check_ports "$build" announce
  fi
  inner=(--inside-board --build-dir "$build" "${port_args[@]}")
  [ -n "$follow" ] && inner+=(--follow "$follow")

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
# nmcli (devtools/bin) reach the simulated modem through a variable that only they read (set below,
# from the program table).
export PATH="$root/devtools/bin:$build/devtools/bin:$PATH"
# The stand-ins' sockets ("{sockets}" of the program table): in the folder that board-ns puts at a
# short path (run/stand-ins on disk), so that a socket's path stays within the 107 bytes a Unix
# socket's path may have however long the checkout's path is. (A board-ns of an older build tree
# has none: there they lie in run/ itself.)
sockets=/run/stand-ins
[ -d "$sockets" ] || sockets=$run
# The log store's token, which a cart's service environment holds (yours, when set, is kept): logferry
# runs as on a cart and uploads the rotated logs to brenic-sim (BRENIC_API_URL in cart_settings.txt).
export BRENIC_TOKEN=${BRENIC_TOKEN:-dev-brenic-token}
# Who supervises the programs: the board's log rotation stand-in sends it SIGUSR1 after a rotation,
# and run.sh passes SIGHUP on to each program (which reopens its log files).
# With its start time: a pid alone may be another process's by the time it is used.
export VARDEL_SUPERVISOR_PID=$$ VARDEL_SUPERVISOR_START=""
start_time_of $$ && VARDEL_SUPERVISOR_START=$REPLY

# run.sh's waits read a pipe of its own with a time-out (no `sleep` forked twice a second); the traps
# write a byte to it, so that a signal ends the wait at once.
exec {tick}<> <(:)
# bash collects a slot that ended when the wait ends, and would print its own notice of one killed by
# a signal ("line 1: 1234 Killed ...") in the next command substitution: `jobs` takes it (on_exit
# says it instead).
pause() {
  read -r -t "$1" -u "$tick" _
  jobs >/dev/null 2>&1
}
wake() { echo >&"$tick"; }

# The pids the terminal names are the host's (board-ns leaves the host's /proc readable at
# run/.board/host-proc), so that `kill PID` in another terminal reaches the process meant; run.sh
# itself signals by the pids of its namespace. Each slot's process sends its host pid through this
# pipe before it becomes the slot's program. (A board-ns of an older build tree makes no PID
# namespace: there the pids are the host's already.)
host_proc="$run/.board/host-proc"
[ -r "$host_proc/self/stat" ] || host_proc=""
exec {ids}<> <(:)
report_host_pid() {
  local stat=$BASHPID
  [ -n "$host_proc" ] && { read -r stat <"$host_proc/self/stat"; } 2>/dev/null
  echo "$BASHPID ${stat%% *}" >&"$ids"
}

# The supervised processes ("slots"), in the order of the table; one entry per slot in each array. A
# slot's process leads a process group of its own (pgids: kept after the process ended, while the
# group lives on); starts holds its start time in /proc/PID/stat, which tells it from a later process
# that got the same pid; awaited, from its start until it offers what its programs need, the time (ms)
# at which run.sh stops waiting for that (0: not awaited).
names=() kinds=() bins=() argvs=() dirs=() readies=() needs=() pids=() host_pids=() started=() backoffs=() dues=()
err_at=() out_at=() log_at=() shown=() starts=() pgids=() grace=() awaited=()
declare -A slot_of=()
add_slot() { # name kind bin args(\x1f-separated) dir ready needs
  local i=${#names[@]}
  names[i]=$1 kinds[i]=$2 bins[i]=$3 argvs[i]=$4 dirs[i]=$5 readies[i]=$6 needs[i]=$7
  pids[i]="" host_pids[i]="" started[i]=0 backoffs[i]=1 dues[i]=-1 err_at[i]=0 out_at[i]=0 shown[i]=0 awaited[i]=0
  starts[i]="" pgids[i]="" grace[i]=0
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
  # (the words split first: the run folder's path may hold a blank)
  read -ra words <<<"$rest"
  ready=${ready//\{run\}/"$run"}
  ready=${ready//\{sockets\}/"$sockets"}
  stand_in_ready[$name]=$ready
  words=("${words[@]//\{run\}/"$run"}")
  words=("${words[@]//\{sockets\}/"$sockets"}")
  stand_in_args[$name]=$( ((${#words[@]})) && printf '%s\x1f' "${words[@]}")
  case "$ready" in
    - | tcp:*) ;;
    *)
      # (only where board-ns is older than the socket folder)
      ((${#ready} <= 107)) || say "stand-in $name cannot serve: the path of its socket, $ready, is longer than" \
        "the 107 bytes a Unix socket's path may have; rebuild (a board-ns of this checkout puts the sockets at a" \
        "short path) or run ./run.sh from a checkout with a shorter path"
      ;;
  esac
done <"$table"
export VARDEL_MODEM_SIM_SOCKET=${stand_in_ready[modem-sim]:-}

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

# The settings' keys, for the check that they are all in Redis.
settings_keys=()
while read -r key _; do
  case "$key" in "" | "#"*) continue ;; esac
  settings_keys+=("$key")
done < <(cat "$root/devtools/mcu-sim/dev_settings.txt" "$root/devtools/mcu-sim/cart_settings.txt")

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

# What listens now, for the looks at the awaited slots: one `ss` per kind of socket a look needs, not
# one per slot (a look comes every 20 ms while the system starts). Taken anew at each look.
listening_unix="" listening_tcp="" unix_taken=0 tcp_taken=0
new_look() { unix_taken=0 tcp_taken=0; }

# Whether a Unix socket of any type takes what its programs send at path $1: a stream (u_str) or
# seqpacket (u_seq: mcu-sim's) socket once it listens, a datagram one (u_dgr) once it is bound. (ss's
# own filter cannot take a path with a blank, so its list is read line by line, "u_seq LISTEN ... PATH
# INODE ...": -l also lists stream sockets that are bound but do not listen yet, as UNCONN.)
unix_listening() {
  ((unix_taken)) || { listening_unix=$(ss -xlnH 2>/dev/null) && unix_taken=1; }
  local netid state rest
  while read -r netid state rest; do
    [[ " $rest" == *" $1 "[0-9]* ]] || continue
    [ "$state" = LISTEN ] || [ "$netid" = u_dgr ] && return 0
  done <<<"$listening_unix"
  return 1
}

# Whether something listens on TCP port $1 ("LISTEN 0 511 0.0.0.0:7650 0.0.0.0:*" a line).
tcp_listening() {
  ((tcp_taken)) || { listening_tcp=$(ss -ltnH 2>/dev/null) && tcp_taken=1; }
  local state address rest
  while read -r state _ _ address rest; do
    [ "${address##*:}" = "$1" ] && return 0
  done <<<"$listening_tcp"
  return 1
}

# Whether what a slot offers its programs is there: the Redis answers, the port or the socket
# listens. (A socket file exists from its bind on, before its listen: a program that connects then
# is refused.)
is_ready() {
  local i=$1 ready=${readies[$1]}
  case "${kinds[i]}" in
    # (the settings' check is the Redis's answer: a ping first would cost a redis-cli more)
    redis) tcp_listening 6379 && redis_serves ;;
    *)
      case "$ready" in
        -) return 0 ;;
        tcp:*) tcp_listening "${ready#tcp:}" ;;
        *) [ -S "$ready" ] && unix_listening "$ready" ;;
      esac
      ;;
  esac
}

# Whether slot i runs (as far as the last collect_ended knows).
alive() { [ -n "${pids[$1]}" ]; }
# Whether slot i runs still: what the last collect_ended knew may be seconds old by the time a restart
# is due (a loaded machine can take longer over the ends of one pass than a restart's delay), and a
# stand-in killed with its program may have ended meanwhile. Its end is handled on the next pass.
running() { alive "$1" && ! ended "$1"; }
# Whether slot i runs and offers what its programs need (it is not waited for since its start).
serving() { running "$1" && ((!awaited[$1])); }

# Sends signal SIG (0: only asks) to the process group of slot i's latest start, if it is still
# there and ours (signal_own_group); false (and forgets the group) when it is not.
signal_group() { # slot SIG
  local i=$1 n=${pgids[$1]}
  [ -n "$n" ] || return 1
  signal_own_group "$n" "${starts[i]}" "$2" && return 0
  pgids[i]=""
  return 1
}

# A program's main.log (empty for redis-server and the stand-ins).
main_log() { [ -n "${log_folder[$1]:-}" ] && echo "$run/var/log/ostrand/${log_folder[$1]}/main.log"; }

# The sizes in bytes of the files named, in the array `sizes` (0 for a file that is not there): one
# `stat` for all of them, not one each (a start asks three, and the first start has twenty slots).
sizes=()
sizes_of() {
  local files=() found=() file k=0
  for file; do [ -e "$file" ] && files+=("$file"); done
  ((${#files[@]})) && mapfile -t found < <(stat -c %s -- "${files[@]}" 2>/dev/null)
  # (one gone between the look and the stat leaves the sizes unknown: each counts as 0)
  ((${#found[@]} == ${#files[@]})) || found=()
  sizes=()
  for file; do
    if [ "${files[k]:-}" = "$file" ]; then
      sizes+=("${found[k]:-0}")
      k=$((k + 1))
    else
      sizes+=(0)
    fi
  done
}

# What ends slot i's end message: the last line it wrote since its start, after the start-up banner
# on standard error ("Log folder: ", "Log filter: ", "Extra logs: "), taken from standard error, else
# from its main.log (a program) or standard output (a stand-in, redis-server).
last_words() {
  local i=$1 line log
  line=$(tail -c +$((err_at[i] + 1)) "$output/${names[i]}.err" 2>/dev/null |
    grep -v -e '^Log folder: ' -e '^Log filter: ' -e '^Extra logs: ' -e '^[[:space:]]*$' | tail -n 1)
  if [ -z "$line" ]; then
    log=$(main_log "$i")
    if [ -n "$log" ]; then
      local size
      size=$(stat -c %s "$log" 2>/dev/null || echo 0)
      # (a main.log emptied since the start is read from its beginning)
      ((size < log_at[i])) && log_at[i]=0
      line=$(tail -c +$((log_at[i] + 1)) "$log" 2>/dev/null | grep -v '^[[:space:]]*$' | tail -n 1)
    else
      line=$(tail -c +$((out_at[i] + 1)) "$output/${names[i]}.out" 2>/dev/null | grep -v '^[[:space:]]*$' | tail -n 1)
    fi
  fi
  if [ -n "$line" ]; then echo "its last line: $line"; else echo "it wrote nothing since its start"; fi
}

start_slot() {
  local i=$1 name=${names[$1]} args=()
  local out="$output/$name.out" err="$output/$name.err"
  [ -n "${argvs[i]}" ] && IFS=$'\x1f' read -ra args <<<"${argvs[i]}"
  # (at its first start its output files are the empty ones of this run, and the size of its main.log
  # was taken with the others' before the first start)
  if ((started[i])); then
    local log=""
    [ -n "${log_folder[i]:-}" ] && log="$run/var/log/ostrand/${log_folder[i]}/main.log"
    sizes_of "$err" "$out" ${log:+"$log"}
    err_at[i]=${sizes[0]} out_at[i]=${sizes[1]} log_at[i]=${sizes[2]:-0}
  fi
  # What is left of its previous run (what ignored the SIGTERM at its end) goes first.
  signal_group "$i" KILL
  # A socket that a stand-in which ended left behind would count as the new one being ready.
  [ "${kinds[i]}" = stand-in ] && [ -S "${readies[i]}" ] && rm -f "${readies[i]}"
  # Each in a session of its own: a Ctrl-C on the terminal reaches run.sh alone, which then stops
  # them in order. The lock's descriptor and the tick stay with run.sh.
  (
    report_host_pid
    [ -z "${dirs[i]}" ] || cd "${dirs[i]}" || exit
    exec setsid "${bins[i]}" "${args[@]}" >>"$out" 2>>"$err" </dev/null 9>&- {tick}>&- {ids}>&-
  ) &
  pids[i]=$! pgids[i]=$!
  # (a line that came too late for an earlier start is passed over)
  local inner host=""
  while read -r -t 5 -u "$ids" inner host; do
    [ "$inner" = "${pids[i]}" ] && break
    host=""
  done
  host_pids[i]=${host:-${pids[i]}}
  # (one that ended already has no start time: nothing has it, and ended says so)
  starts[i]=""
  start_time_of "${pids[i]}" && starts[i]=$REPLY
  clock
  started[i]=$now_ms
  dues[i]=-1
}

# Starts slot i and says so. From then on, until it offers what its programs need (or ends, or
# kReadyWait seconds passed), it is awaited: its programs do not start yet. Meanwhile the others go on
# starting (at the first start) or being supervised (at a restart).
bring_up() { # slot verb
  local i=$1 verb=$2
  start_slot "$i"
  # (bounded by the clock, not by a count of checks: on a loaded machine a check takes a while)
  awaited[i]=$((started[i] + kReadyWait * 1000))
  local where=""
  if ((!shown[i])); then
    shown[i]=1
    where="; output run/output/${names[i]}.out, .err"
    [ -n "${log_folder[i]:-}" ] && where+="; log run/var/log/ostrand/${log_folder[i]}/main.log"
  fi
  local what=${names[i]}
  [ "${kinds[i]}" = stand-in ] && what="stand-in $what"
  say "$verb $what (pid ${host_pids[i]}$where)"
}

# Whether awaited slot i is done with: it offers what its programs need (a Redis answers and has the
# settings), or it ended, or it did not within kReadyWait seconds of its start (said once; its
# programs then start all the same). False while it is still awaited. redis_answered says whether
# the Redis was ready when its wait ended.
redis_answered=0
check_ready() {
  local i=$1
  ((awaited[i])) || return 0
  if is_ready "$i"; then
    awaited[i]=0
    [ "${kinds[i]}" = redis ] && redis_answered=1
    return 0
  fi
  clock
  if ended "$i" || ((now_ms >= awaited[i])); then
    ended "$i" || say "${names[i]} is not ready after ${kReadyWait} s"
    awaited[i]=0
    [ "${kinds[i]}" = redis ] && redis_answered=0
    return 0
  fi
  return 1
}

# Looks at every awaited slot; false when one is still awaited.
check_awaited() {
  local i all=0
  new_look
  for ((i = 0; i < ${#names[@]}; i++)); do
    check_ready "$i" || all=1
  done
  return "$all"
}

# Whether slot i's process has ended: gone (bash collects its children as they end), or its pid now
# another process's. A zombie is not: it is either not yet collected, or a process whose main thread
# ended while its other threads run (a `wait` for it would block the loop until they end).
ended() { [ -z "${pids[$1]}" ] || ! owned "${pids[$1]}" "${starts[$1]}"; }

describe_status() {
  if (($1 > 128)); then echo "signal $(($1 - 128)) ($(kill -l $(($1 - 128)) 2>/dev/null))"; else echo "status $1"; fi
}

# Slot i's process ended with status st: say so and schedule its restart.
on_exit() {
  local i=$1 st=$2
  clock
  local ran=$(((now_ms - started[i]) / 1000))
  pids[i]="" awaited[i]=0
  if ((st == 0)) && [ -n "${one_shot[${names[i]}]:-}" ]; then
    say "${names[i]} finished (status 0 after $ran s); it runs once and is not started again"
    return 0
  fi
  ((ran >= kQuickExit)) && backoffs[i]=1
  local delay=${backoffs[i]}
  backoffs[i]=$((delay * 2 > kMaxBackoff ? kMaxBackoff : delay * 2))
  dues[i]=$((now_ms + delay * 1000))
  say "${names[i]} ended with $(describe_status "$st") after $ran s; restarting in $delay s; $(last_words "$i")"
  watch_disk
}

# Collects every slot whose process has ended and handles its end. The main loop asks every slot on
# each pass rather than trusting `wait -n`: bash 5.2's `wait -n` often never returns one of two
# children that end at almost the same time (a Redis killed together with its programs), and a lost
# exit is a process never restarted. `wait PID` also gives the status of a child bash reaped already.
# What the ended process left in its group (a child it started, a stand-in's private bus) gets SIGTERM
# at once and SIGKILL after kStopWait seconds (or at the slot's next start, if sooner).
collect_ended() {
  local i pid st
  jobs >/dev/null 2>&1
  for ((i = 0; i < ${#names[@]}; i++)); do
    pid=${pids[i]}
    if [ -z "$pid" ]; then
      if [ -n "${pgids[i]}" ] && signal_group "$i" 0; then
        clock
        ((now_ms >= grace[i])) && signal_group "$i" KILL
      fi
      continue
    fi
    ended "$i" || continue
    # (bash's own notice of a job killed by a signal goes nowhere: on_exit says it)
    { wait "$pid"; } 2>/dev/null
    st=$?
    on_exit "$i" "$st"
    signal_group "$i" TERM
    grace[i]=$((now_ms + kStopWait * 1000))
  done
}

# Whether the programs can start: the Redis answers (the one run.sh started, or the one it found) and
# has the development settings. It gets them again whenever one is missing: a Redis that started
# again empty, ours or the user's (NX keeps every value that is there).
redis_serves() {
  local present
  present=$(timeout 5 redis-cli -p 6379 EXISTS "${settings_keys[@]}" 2>/dev/null)
  [[ "$present" =~ ^[0-9]+$ ]] || return 1
  ((present == ${#settings_keys[@]})) || seed_settings
}

# Starts what is due, once what it needs runs: its stand-ins, and for a program a Redis that answers
# (a program started without one would only end again).
restart_due() {
  local i n redis_checked=0 redis_up=0
  clock
  for ((i = 0; i < ${#names[@]} && !stopping; i++)); do
    ((dues[i] >= 0 && now_ms >= dues[i])) || continue
    if [ "${kinds[i]}" = program ]; then
      if [ -n "${slot_of[redis-server]:-}" ] && ! running "${slot_of[redis-server]}"; then continue; fi
      if ((!redis_checked)); then
        redis_checked=1
        redis_serves && redis_up=1
      fi
      ((redis_up)) || continue
      local waiting=0
      for n in ${needs[i]}; do serving "${slot_of[$n]}" || waiting=1; done
      ((waiting)) && continue
    fi
    local verb=restarted
    ((started[i])) || verb=started
    bring_up "$i" "$verb"
  done
}

# Whether the disk of run/ has filled (or has room again) since the last look: said once when it fills,
# and again only after it had room again in between. Looked at with each count and at each end of a
# slot (a program that cannot write may end), not on every pass: that would start a process twice a
# second.
disk_full=0
watch_disk() {
  free_bytes || return 0
  if ((REPLY < kMinFreeBytes)); then
    ((disk_full)) && return 0
    disk_full=1
    say "the disk of run/ is full ($(mib "$REPLY") free, less than $(mib "$kMinFreeBytes")): what the programs" \
      "write (their logs, data logs, output) is lost; $kFreeSpace"
  elif ((disk_full)); then
    disk_full=0
    say "the disk of run/ has room again ($(mib "$REPLY") free)"
  fi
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
    file="$output/${names[i]}.err"
    size=$(stat -c %s "$file" 2>/dev/null || echo 0)
    if ((size > kMaxOutputBytes)); then
      : >"$file"
      err_at[i]=0
      say "run/output/${names[i]}.err passed $((kMaxOutputBytes / 1024 / 1024)) MiB and was emptied"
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
  watch_disk
}

# The stop: every program's process group gets SIGTERM (in the table's reverse order), then, once they
# have all ended, every stand-in's, then redis-server's; whatever is left kStopWait seconds after the
# stop began gets SIGKILL (at once after a second Ctrl-C). One wait for all: a group that ignores
# SIGTERM costs those seconds once, not once for each. A process that ended before the stop is not
# signalled (its pid may be another's by now), only what is left of its group.
stopping=0
stopped=0
hurry=0
stop_all() {
  ((stopped)) && return
  stopped=1
  # A second Ctrl-C (or SIGTERM, or the terminal's end) ends what is left with SIGKILL at once.
  trap 'hurry=1; wake; say "ending the rest with SIGKILL now"' INT TERM HUP
  say "stopping: the programs, then the stand-ins, then redis-server"
  local i pid st kind late=0
  for ((i = ${#names[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if [ -z "$pid" ]; then
      signal_group "$i" KILL
    elif ended "$i"; then
      { wait "$pid"; } 2>/dev/null
      st=$?
      pids[i]=""
      say "${names[i]} (pid ${host_pids[i]}) had ended before its stop, with $(describe_status "$st")"
      signal_group "$i" KILL
    fi
  done
  clock
  local until=$((now_ms + kStopWait * 1000)) told=$((now_ms + 1000)) waiting=() left=() what=()
  for kind in program stand-in redis; do
    for ((i = ${#names[@]} - 1; i >= 0; i--)); do
      [ "${kinds[i]}" = "$kind" ] && [ -n "${pids[i]}" ] || continue
      if ((late)); then signal_group "$i" KILL; else signal_group "$i" TERM; fi
      waiting+=("$i")
    done
    # Until each of them is gone with its whole group: the process and what it started.
    while :; do
      left=()
      for i in "${waiting[@]}"; do
        if signal_group "$i" 0; then
          left+=("$i")
        else
          { wait "${pids[i]}"; } 2>/dev/null
          pids[i]=""
          say "stopped ${names[i]} (pid ${host_pids[i]})"
        fi
      done
      waiting=("${left[@]}")
      ((${#waiting[@]})) || break
      clock
      if ((!late && (hurry || now_ms >= until))); then
        late=1
        for i in "${waiting[@]}"; do signal_group "$i" KILL; done
        # (what SIGKILL ends is gone at once; one stuck in the kernel is not waited for for ever)
        until=$((now_ms + kStopWait * 1000))
      elif ((late && now_ms >= until)); then
        for i in "${waiting[@]}"; do
          say "${names[i]} (pid ${host_pids[i]}) has not ended ${kStopWait} s after SIGKILL"
          pids[i]=""
        done
        waiting=()
        break
      elif ((told && now_ms >= told && !late)); then
        told=0
        what=()
        for i in "${waiting[@]}"; do
          if owned "${pids[i]}" "${starts[i]}"; then
            what+=("${names[i]} (pid ${host_pids[i]})")
          else
            what+=("what is left of ${names[i]}'s process group (${names[i]} itself, pid ${host_pids[i]}, has ended)")
          fi
        done
        local joined
        joined=$(printf '%s, ' "${what[@]}")
        say "waiting for ${joined%, } to end: SIGKILL in $(((until - now_ms + 999) / 1000)) s; Ctrl-C again ends it now"
      fi
      pause 0.1
    done
  done
  if [ -n "${follower:-}" ] && owned "$follower" "$follower_start"; then
    kill "$follower" 2>/dev/null
    wait "$follower" 2>/dev/null
  fi
}
trap stop_all EXIT
trap 'stopping=1; wake' INT TERM HUP
# After the board's log rotation: every program that runs reopens its log files on SIGHUP.
hup=0
trap 'hup=1; wake' USR1
send_hups() {
  local i
  for ((i = 0; i < ${#names[@]}; i++)); do
    [ "${kinds[i]}" = program ] && ! ended "$i" && kill -HUP "${pids[i]}" 2>/dev/null
  done
  return 0
}

# Fresh output files for this run; --follow mirrors one of them from the start.
for name in "${names[@]}"; do : >"$output/$name.out" && : >"$output/$name.err"; done
follower="" follower_start=""
if [ -n "$follow" ]; then
  : >>"$output/$follow.out" && : >>"$output/$follow.err"
  # (it ends with run.sh, however that ends)
  tail -q -n +1 -F --pid=$$ "$output/$follow.out" "$output/$follow.err" 2>/dev/null 9>&- {tick}>&- {ids}>&- &
  follower=$!
  start_time_of "$follower" && follower_start=$REPLY
fi

# The first start, side by side: redis-server and every stand-in at once (none needs another), then
# each program as soon as Redis answers and its stand-ins are done with (ready, ended, or not ready
# after kReadyWait seconds: it then starts all the same, and the supervision sees to the rest). A
# look every 20 ms: most stand-ins are ready within a few tenths of a second.
logs=() first=()
for ((i = 0; i < ${#names[@]}; i++)); do
  log_at[i]=0
  [ -n "${log_folder[i]:-}" ] && logs+=("$run/var/log/ostrand/${log_folder[i]}/main.log")
done
if ((${#logs[@]})); then
  sizes_of "${logs[@]}"
  k=0
  for ((i = 0; i < ${#names[@]}; i++)); do
    [ -n "${log_folder[i]:-}" ] && log_at[i]=${sizes[k]} && k=$((k + 1))
  done
fi
for ((i = 0; i < ${#names[@]} && !stopping; i++)); do
  if [ "${kinds[i]}" = program ]; then first+=("$i"); else bring_up "$i" started; fi
done
redis_slot=${slot_of[redis-server]:-}
redis_up=-1
while ((!stopping && ${#first[@]})); do
  check_awaited
  if ((redis_up < 0)) && { [ -z "$redis_slot" ] || ((!awaited[redis_slot])); }; then
    redis_up=0
    if [ -n "$redis_slot" ]; then ((redis_answered)) && redis_up=1; else redis_serves && redis_up=1; fi
    if ((!redis_up)); then
      # Due at once: the main loop starts them when Redis answers.
      say "Redis does not answer on port 6379: the programs start once it does"
      for i in "${first[@]}"; do dues[i]=0; done
      first=()
      break
    fi
  fi
  if ((redis_up > 0)); then
    waiting=()
    for i in "${first[@]}"; do
      ready=1
      for n in ${needs[i]}; do ((awaited[${slot_of[$n]}])) && ready=0; done
      if ((ready && !stopping)); then bring_up "$i" started; else waiting+=("$i"); fi
    done
    first=("${waiting[@]}")
  fi
  ((${#first[@]})) && pause 0.02
done
((${#not_built[@]})) && say "not built, so not started: ${not_built[*]}"
if ((${#names[@]} == 0 || (${#names[@]} == 1 && !external_redis))); then
  say "no program of the system is built yet; only redis-server runs. Ctrl-C to stop."
fi
((stopping)) || say "running; the board's folders are under run/ (run/var/log/ostrand, run/var/lib/ostrand, run/home/rock, ...). Ctrl-C to stop."

clock
next_report=$((now_ms + kReportEvery * 1000))
while ((!stopping)); do
  # A pass twice a second, ten times a second while a restarted slot is awaited; a signal (Ctrl-C)
  # ends the wait at once.
  if [[ " ${awaited[*]} " == *" "[1-9]* ]]; then pause 0.1; else pause 0.5; fi
  ((stopping)) && break
  if ((hup)); then
    hup=0
    send_hups
  fi
  collect_ended
  check_awaited
  restart_due
  clock
  if ((now_ms >= next_report)); then
    report_counts
    next_report=$((now_ms + kReportEvery * 1000))
  fi
done
