#!/usr/bin/env bash
# Requests/s of an unchanged nginx (Debian's nginx-light, 2 workers, a
# 4 KiB file) under `ab -k -c 8`, measured without the stack and through it
# in one run, and the ratio: nginx and ab both through the stack, then
# nginx through it and ab on the kernel.
#   bench/nginx_ab.sh [--fast-tcp] [--requests N] [--tcpclt PATH]
set -uo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
source "$TOP/tests/compat/compat_lib.sh"
bench_setup 20000 "$@"

# nginx_ab [-k]: one run; with -k, ab runs on the kernel.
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

bench_compare "nginx under ab -k -c 8, requests/s" nginx_ab "GET 4 KiB"
