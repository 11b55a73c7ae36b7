#!/usr/bin/env bash
# The calls of current programs end to end: each program of ours, built for
# both ABIs, runs once on kernel sockets and once through the stack, and
# both runs must print the same lines.
#   calls_e2e.sh TCPCLT PROG...
source "$(dirname "$0")/e2e_lib.sh" "$1"
shift

same() {
  local prog=$1 name; name=$(basename "$prog")
  "$prog" > "$WORK/$name.kernel" 2> "$WORK/$name.kernel.err" || { cat "$WORK/$name.kernel.err"; return 1; }
  through "$prog" > "$WORK/$name.stack" 2> "$WORK/$name.stack.err" || { cat "$WORK/$name.stack.err"; return 1; }
  diff "$WORK/$name.kernel" "$WORK/$name.stack" > "$WORK/$name.diff" || { cat "$WORK/$name.diff"; return 1; }
}

for prog in "$@"; do
  check "$(basename "$prog") prints through the stack what it prints on kernel sockets" same "$prog"
done
exit $FAIL
