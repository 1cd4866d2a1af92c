#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the controller software needs.
# Idempotent: packages already present are not touched, and apt is only asked when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  lld  # the ci presets link their programs with it (VARDEL_LLD)
  libboost1.81-dev libboost-filesystem1.81-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libre2-dev
  libhowardhinnant-date-dev libarchive-dev liblzma-dev libdbus-1-dev dbus-daemon
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libspdlog-dev libhiredis-dev  # bench/ only: the peers of our logging and Redis client
  redis-server redis-tools openssl procps curl wrk libnghttp2-dev
  iproute2 util-linux  # run.sh: ss (what holds a port), flock (one instance), setsid, setpriv (the build ends with it)
  logrotate  # run.sh's logrotate-sim: the board's log rotation
  nghttp2-client python3-h2  # hostwarden tests and benchmarks: h2load and HTTP/2 clients that curl cannot be
  chromium chromium-driver  # testing::Browser: the event streams in a real browser
  stress-ng  # scripts/stress-test.sh
  g++-aarch64-linux-gnu qemu-user-static
  clang-16 libclang-rt-16-dev  # the ci preset (./test.sh) and scripts/fuzz.sh (libFuzzer)
  llvm-16  # its llvm-symbolizer: the sanitizers' reports of the ci build name functions and lines
  uidmap  # scripts/userns.sh: a user's tests map nobody too (newuidmap, newgidmap)
)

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
