#!/usr/bin/env bash
# Runs a command where it may make mount and network namespaces: as is when we are root, otherwise
# in a new user namespace that maps our user to root (unshare --user --map-root-user). CTest runs
# the tests labelled program or harness through it, so testing::Sandbox works without root.
#
# Where the user has subordinate ids (/etc/subuid and /etc/subgid, which useradd gives a new user)
# and newuidmap is there (the uidmap package), they are mapped too, from 1 on: the namespace then
# holds the other users a test becomes (nobody, 65534), as the machine's root has them.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec "$@"
fi
has_range() { # file
  local user uid
  user=$(id -un) uid=$(id -u)
  awk -F: -v user="$user" -v uid="$uid" '($1 == user || $1 == uid) && $3 >= 65535 { found = 1 } END { exit !found }' \
    "$1" 2>/dev/null
}
if command -v newuidmap >/dev/null && command -v newgidmap >/dev/null && has_range /etc/subuid &&
  has_range /etc/subgid; then
  exec unshare --user --map-root-user --map-auto -- "$@"
fi
exec unshare --user --map-root-user -- "$@"
