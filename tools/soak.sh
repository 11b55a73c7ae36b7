#!/usr/bin/env bash
# The soak: SOAK_CONNECTIONS (1000) connections through one stackd for
# SOAK_SECONDS (60) seconds. An echo server of ours and a client of ours both
# run through the stack; the client keeps every connection busy with chunks
# of a byte stream of its own and checks every byte that comes back. It
# prints the bytes sent, the bytes received intact, and the resident size of
# stackd and of the client at the start and at the end. Not part of CI.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build/x86_64}
seconds=${SOAK_SECONDS:-60}
conns=${SOAK_CONNECTIONS:-1000}
work=$(mktemp -d /tmp/tcpclt-soak.XXXXXX)
dir=$work/mts
stackd_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -n "$stackd_pid" ] && kill "$stackd_pid" 2>/dev/null && wait "$stackd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Each side holds a descriptor per connection and a few of the library's.
ulimit -n 4096 2>/dev/null

mkdir -m 700 "$dir"
"$build/stackd" --dir "$dir" --foreground --log-level warn 2>"$work/stackd.log" &
stackd_pid=$!
for _ in $(seq 100); do [ -S "$dir/hub" ] && break; sleep 0.05; done
"$build/tools/tcpclt" run --dir "$dir" -- "$build/tests/e2e/echo_server64" poll "$work/port" 0 \
  2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
if [ ! -s "$work/port" ]; then
  echo "soak: the echo server did not start"
  cat "$work/server.log" "$work/stackd.log"
  exit 1
fi
echo "soak: stackd (pid $stackd_pid) serves $dir; $conns connections for $seconds s"
"$build/tools/tcpclt" run --dir "$dir" -- "$build/tests/e2e/soak_client64" \
  "$(cat "$work/port")" "$conns" "$seconds" "$stackd_pid"
status=$?
warnings=$(grep -c . "$work/stackd.log")
echo "soak: stackd logged $warnings warning or error lines"
[ "$warnings" -gt 0 ] && head -20 "$work/stackd.log"
[ -s "$work/server.log" ] && { echo "soak: the echo server said:"; head -20 "$work/server.log"; }
exit $status
