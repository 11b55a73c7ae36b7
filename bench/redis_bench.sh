#!/usr/bin/env bash
# Requests/s of an unchanged redis-server under redis-benchmark's SET and
# GET (50 connections, 3-byte values), measured without the stack and
# through it in one run, and the ratios. Through the stack, the server and
# redis-benchmark both run through it; the last lines have the server
# through it and redis-benchmark on the kernel.
#   bench/redis_bench.sh [--fast-tcp] [--requests N] [--tcpclt PATH]
set -uo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
source "$TOP/tests/compat/compat_lib.sh"
TCPCLT=$TOP/build/x86_64/tools/tcpclt
N=100000 FAST=0
while [ $# -gt 0 ]; do
  case $1 in
    --fast-tcp) FAST=1 ;;
    --requests) N=$2; shift ;;
    --tcpclt) TCPCLT=$2; shift ;;
    *) sed -n '2,7s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
  shift
done
[ $FAST -eq 1 ] && COMPAT_RUN_FLAGS=$(fast_tcp_flag "$TCPCLT")
STEP_TIMEOUT=120
WORK=$(mktemp -d /tmp/tcpclt-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# redis_set_get [-k]: one measurement, "SET GET" requests/s; with -k
# redis-benchmark runs on the kernel.
redis_set_get() {
  local port; port=$(free_port)
  mkdir -p "$R/redis"
  redis_argv "$R/redis" "$port"
  serve redis -- "${ARGV[@]}"
  await redis tcp "$port"
  run benchmark "$@" -o "$R/csv" -- redis-benchmark -h 127.0.0.1 -p "$port" -t set,get -n "$N" -c 50 --csv
  local set get
  set=$(awk -F'"' '$2 == "SET" { print $4 }' "$R/csv")
  get=$(awk -F'"' '$2 == "GET" { print $4 }' "$R/csv")
  [ -n "$set" ] && [ -n "$get" ] || fail "redis-benchmark: $(last_line benchmark)"
  pass "$set $get"
}

ratio() { awk "BEGIN { print $1 / $2 }"; }

run_side "$WORK/kernel" 1 redis_set_get
[ "$VERDICT" = PASS ] || { echo "redis_bench: the kernel's run failed: $REASON" >&2; exit 1; }
read -r kset kget <<< "$REASON"
printf '%-44s %14s %14s %8s\n' "redis-benchmark -c 50, requests/s" kernel "through stack" stack/kernel
status=0
for side in both server; do
  what="both through the stack" opt=
  [ $side = server ] && what="server through it, benchmark on kernel" opt=-k
  run_side "$WORK/$side" 0 redis_set_get $opt
  if [ "$VERDICT" = PASS ]; then
    read -r sset sget <<< "$REASON"
    printf '%-44s %14.0f %14.0f %8.2f\n' "SET, $what" "$kset" "$sset" "$(ratio "$sset" "$kset")" \
      "GET, $what" "$kget" "$sget" "$(ratio "$sget" "$kget")"
  else
    printf '%-44s %14.0f %14s %8s\n' "SET, $what" "$kset" FAIL - "GET, $what" "$kget" FAIL -
    echo "  through the stack: $REASON"
    status=1
  fi
done
exit $status
