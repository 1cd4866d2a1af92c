#!/usr/bin/env bash
# Installs the Debian packages the controller software needs:
#   scripts/install-deps.sh         what ./run.sh needs: build the release preset (GCC) and run
#                                   the system with its stand-ins
#   scripts/install-deps.sh --test  that, and what ./test.sh, the other presets, the benchmarks and
#                                   scripts/ need (clang 16 and its runtime, lld, the test and
#                                   benchmark libraries, Chromium, qemu, stress-ng, ...)
# Idempotent: packages already present are not touched, and apt is only asked when something is missing.
set -euo pipefail

usage() { sed -n '2,7p' "$0" | cut -c3- >&2; }
test_set=0
while (($#)); do
  case "$1" in
    --test) test_set=1 ;;
    -h | --help) usage && exit 0 ;;
    *) usage && exit 2 ;;
  esac
  shift
done

# What ./run.sh needs: the release preset's build (no tests, no benchmarks, GCC, the default linker)
# and what the system and run.sh run (Redis, openssl for the cloud stand-in's certificate pair,
# dbus-daemon for the BlueZ stand-in, logrotate for the board's log rotation, findmnt, ...).
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-filesystem1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libre2-dev
  libhowardhinnant-date-dev libarchive-dev liblzma-dev libdbus-1-dev dbus-daemon libnghttp2-dev
  redis-server redis-tools openssl curl
  # run.sh: ss (what holds a port), flock (one instance), setsid, setpriv (the build ends with it);
  # hostwarden: findmnt
  iproute2 util-linux
  logrotate  # run.sh's logrotate-sim: the board's log rotation
)
# What ./test.sh (the ci preset), the dev and bench presets, the benchmarks and scripts/ add.
TEST_PACKAGES=(
  lld  # the ci, dev and bench presets link their programs with it (VARDEL_LLD)
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libspdlog-dev libhiredis-dev  # bench/ only: the peers of our logging and Redis client
  procps wrk
  nghttp2-client python3-h2  # hostwarden tests and benchmarks: h2load and HTTP/2 clients that curl cannot be
  chromium chromium-driver  # testing::Browser: the event streams in a real browser
  stress-ng  # scripts/stress-test.sh
  g++-aarch64-linux-gnu qemu-user-static  # the weight replay on aarch64 (weight_replay_aarch64)
  clang-16 libclang-rt-16-dev  # the ci preset (./test.sh) and scripts/fuzz.sh (libFuzzer)
  llvm-16  # its llvm-symbolizer: the sanitizers' reports of the ci build name functions and lines
  uidmap  # scripts/userns.sh: a user's tests map nobody too (newuidmap, newgidmap)
)
[ "$test_set" = 0 ] || PACKAGES+=("${TEST_PACKAGES[@]}")

# One query for all of them (./run.sh asks on every start: one dpkg-query a package took 2-6 s on a
# loaded machine). A package dpkg does not know is missing too (dpkg-query says so on stderr).
declare -A installed=()
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
