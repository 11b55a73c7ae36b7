#!/usr/bin/env bash
# Requests/s of an unchanged nginx (Debian's nginx-light, 2 workers, a
# 4 KiB file) under `ab -k -c 8`, measured without the stack and through it
# in one run, and the ratio. Through the stack, nginx and ab both run
# through it; the last line has nginx through it and ab on the kernel.
#   bench/nginx_ab.sh [--fast-tcp] [--requests N] [--tcpclt PATH]
set -uo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
source "$TOP/tests/compat/compat_lib.sh"
TCPCLT=$TOP/build/x86_64/tools/tcpclt
N=20000 FAST=0
while [ $# -gt 0 ]; do
  case $1 in
    --fast-tcp) FAST=1 ;;
    --requests) N=$2; shift ;;
    --tcpclt) TCPCLT=$2; shift ;;
    *) sed -n '2,6s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  esac
  shift
done
[ $FAST -eq 1 ] && COMPAT_RUN_FLAGS=$(fast_tcp_flag "$TCPCLT")
STEP_TIMEOUT=120
WORK=$(mktemp -d /tmp/tcpclt-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# nginx_ab [-k]: one measurement; with -k ab runs on the kernel.
nginx_ab() {
  local port; port=$(free_port)
  mkdir -p "$R/www"
  head -c 4096 /dev/urandom > "$R/www/file.bin"
  nginx_conf "$R/nginx" "$port" "$R/www" 2
  nginx_argv "$R/nginx"
  serve nginx -- "${ARGV[@]}"
  await nginx tcp "$port"
  run ab "$@" -- ab -k -c 8 -n "$N" -s 30 "http://127.0.0.1:$port/file.bin"
  grep -q "^Complete requests: *$N\$" "$R/ab.log" && grep -q "^Failed requests: *0\$" "$R/ab.log" ||
    fail "ab: $(grep -E '^(Complete|Failed) requests' "$R/ab.log" | one_line)"
  pass "$(awk '/^Requests per second/ { print $4 }' "$R/ab.log")"
}

run_side "$WORK/kernel" 1 nginx_ab
[ "$VERDICT" = PASS ] || { echo "nginx_ab: the kernel's run failed: $REASON" >&2; exit 1; }
kernel=$REASON
printf '%-44s %14s %14s %8s\n' "nginx, ab -k -c 8, requests/s" kernel "through stack" stack/kernel
status=0
for side in both server; do
  what="nginx and ab through the stack" opt=
  [ $side = server ] && what="nginx through it, ab on the kernel" opt=-k
  run_side "$WORK/$side" 0 nginx_ab $opt
  if [ "$VERDICT" = PASS ]; then
    printf '%-44s %14.0f %14.0f %8.2f\n' "$what" "$kernel" "$REASON" "$(awk "BEGIN { print $REASON / $kernel }")"
  else
    printf '%-44s %14.0f %14s %8s\n' "$what" "$kernel" FAIL -
    echo "  through the stack: $REASON"
    status=1
  fi
done
exit $status
