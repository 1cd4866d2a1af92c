#!/usr/bin/env bash
# Compiler launcher for scripts/unity-check.sh: parses the file only (-fsyntax-only) and leaves an
# empty object where the build expects one.
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = -o ] && out="$arg"
  prev="$arg"
done
"$@" -fsyntax-only || exit
[ -z "$out" ] || : >"$out"
