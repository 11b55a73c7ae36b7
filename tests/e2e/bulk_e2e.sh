#!/usr/bin/env bash
# The library's own calls end to end: the bulk receive, the
# multi-destination send, the VRF lookups and a stream on a socket, from a
# program of ours, 64-bit and 32-bit, through a stackd with a VRF of its own.
#   bulk_e2e.sh TCPCLT STACKD PROBE64 PROBE32
# TCPCLT_STACKD, when set, names the stackd in place of STACKD, as it does
# for tcpclt (make test sets it to the sanitizer tree's).
source "$(dirname "$0")/e2e_lib.sh" "$1"
STACKD=${TCPCLT_STACKD:-$2} PROBE64=$3 PROBE32=$4

bg "$STACKD" --dir "$DIR" --foreground --log-level warn --vrf blue=10 2>"$WORK/stackd.log"
for _ in $(seq 100); do [ -S "$DIR/hub" ] && break; sleep 0.1; done
if [ ! -S "$DIR/hub" ]; then
  echo "FAIL: stackd did not start"; cat "$WORK/stackd.log"; exit 1
fi
for bits in 64 32; do
  prog=PROBE$bits
  check "bulk receive, multi-destination send, VRF lookups, streams ($bits-bit)" through "${!prog}"
done
[ $FAIL -eq 0 ] || cat "$WORK/stackd.log"
exit $FAIL
