#!/usr/bin/env bash
# Requests/s of an unchanged redis-server under redis-benchmark's SET and
# GET (50 connections, 3-byte values), measured without the stack and
# through it in one run, and the ratios: the server and redis-benchmark
# both through the stack, then the server through it and redis-benchmark
# on the kernel.
#   bench/redis_bench.sh [--fast-tcp] [--requests N] [--tcpclt PATH]
set -uo pipefail
TOP=$(cd "$(dirname "$0")/.." && pwd)
source "$TOP/tests/compat/compat_lib.sh"
bench_setup 100000 "$@"

# redis_set_get [-k]: one run, "SET GET" in requests/s; with -k,
# redis-benchmark runs on the kernel.
redis_set_get() {
  local port set get; port=$(free_port)
  mkdir -p "$R/redis"
  redis_argv "$R/redis" "$port"
  serve redis -- "${ARGV[@]}"
  await redis tcp "$port"
  run benchmark "$@" -o "$R/csv" -- redis-benchmark -h 127.0.0.1 -p "$port" -t set,get -n "$N" -c 50 --csv
  set=$(awk -F'"' '$2 == "SET" { print $4 }' "$R/csv")
  get=$(awk -F'"' '$2 == "GET" { print $4 }' "$R/csv")
  [ -n "$set" ] && [ -n "$get" ] || fail "redis-benchmark: $(last_line benchmark)"
  pass "$set $get"
}

bench_compare "redis-benchmark -c 50, requests/s" redis_set_get SET GET
