#!/usr/bin/env bash
# Runs a command where it may make mount and network namespaces: as is when we are root, otherwise
# in a new user namespace that maps our user to root (unshare --user --map-root-user). CTest runs
# the tests labelled program or harness through it, so testing::Sandbox works without root.
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  exec "$@"
fi
exec unshare --user --map-root-user -- "$@"
