#!/usr/bin/env bash
# The main job in one command: a private stackd, an unchanged
# `python3 -m http.server` serving a folder through the stack, and an
# unchanged `curl` downloading a file from it through the stack; the bytes
# are checked and everything started here is stopped again.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tcpclt=${BUILD:-$top/build/x86_64}/tools/tcpclt
work=$(mktemp -d /tmp/tcpclt-demo.XXXXXX)
dir=$work/mts
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  "$tcpclt" stop --dir "$dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www"
head -c $((8 << 20)) /dev/urandom > "$work/www/payload.bin"
want=$(sha256sum < "$work/www/payload.bin" | cut -d' ' -f1)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$tcpclt" run --dir "$dir" -- python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  grep -q "Serving HTTP" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
echo "demo: stackd serves $dir (pid $(cat "$dir/stackd.pid" 2>/dev/null || echo '?'))"
echo "demo: python3 -m http.server runs through the stack on 127.0.0.1:$port"

start=$(date +%s.%N)
if ! "$tcpclt" run --dir "$dir" -- curl -sS -o "$work/got.bin" "http://127.0.0.1:$port/payload.bin"; then
  echo "demo: curl through the stack failed"
  cat "$work/server.log"
  exit 1
fi
end=$(date +%s.%N)
got=$(sha256sum < "$work/got.bin" | cut -d' ' -f1)
size=$(stat -c %s "$work/got.bin")
echo "demo: curl through the stack downloaded $size bytes in $(python3 -c "print(f'{$end - $start:.2f}')") s"
if [ "$got" != "$want" ]; then
  echo "demo: the bytes differ from the file served"
  exit 1
fi
echo "demo: the bytes are identical (sha256 ${got:0:16}...)"
