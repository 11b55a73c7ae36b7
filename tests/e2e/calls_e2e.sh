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

# A fortified program calls the fortified names, and one that reads past
# its buffer ends as the C library ends it, through the stack or not.
fortified() {
  local prog=$1 name missing=
  for name in __read_chk __recv_chk __recvfrom_chk __poll_chk __ppoll_chk __fdelt_chk __open_2; do
    nm -D --undefined-only "$prog" | grep -qw "$name" || missing="$missing $name"
  done
  [ -z "$missing" ] || { echo "$prog does not call$missing"; return 1; }
  "$prog" overflow > /dev/null 2> "$WORK/overflow.kernel"
  local kernel=$?
  through "$prog" overflow > /dev/null 2> "$WORK/overflow.stack"
  local stack=$?
  [ "$kernel" = 134 ] && [ "$stack" = 134 ] && grep -q 'buffer overflow detected' "$WORK/overflow.stack" ||
    { echo "ended with $kernel and $stack"; cat "$WORK/overflow.stack"; return 1; }
}

for prog in "$@"; do
  check "$(basename "$prog") prints through the stack what it prints on kernel sockets" same "$prog"
  case $(basename "$prog") in
    fortified*) check "$(basename "$prog") is fortified and ends on an overflow" fortified "$prog" ;;
  esac
done
exit $FAIL
