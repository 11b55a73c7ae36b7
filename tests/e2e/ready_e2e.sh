#!/usr/bin/env bash
# Servers through the stack: an unchanged python3 http.server and our
# select and poll servers, with kernel clients; an unchanged curl through
# the stack.
#   ready_e2e.sh TCPCLT ECHO64 ECHO32
source "$(dirname "$0")/e2e_lib.sh" "$1"
ECHO64=$2 ECHO32=$3

mkdir -p "$WORK/www"
head -c $((1 << 20)) /dev/urandom > "$WORK/www/one.bin"
head -c $((50 << 20)) /dev/urandom > "$WORK/www/big.bin"
port=$(free_port)
bg "${RUN[@]}" -- python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$port" >"$WORK/http.log" 2>&1
await_http "$port"
want=$(sha256sum < "$WORK/www/one.bin" | cut -d' ' -f1)
served() {  # 200 requests: keep-alive runs of 10 and new connections
  local urls=() i
  for i in $(seq 10); do urls+=("http://127.0.0.1:$port/one.bin" -o "$WORK/got.$i"); done
  for round in $(seq 20); do
    curl -s "${urls[@]}" || return 1
    for i in $(seq 10); do
      [ "$(sha256sum < "$WORK/got.$i" | cut -d' ' -f1)" = "$want" ] || return 1
    done
  done
}
check "http.server through the stack serves 200 requests to a kernel curl" served

for bits in 64 32; do
  for mode in select poll; do
    prog=ECHO$bits
    rm -f "$WORK/$mode.port"
    bg "${RUN[@]}" -- "${!prog}" "$mode" "$WORK/$mode.port" 200
    eport=$(wait_port "$WORK/$mode.port")
    check "$mode server ($bits-bit) echoes to 200 concurrent kernel clients" \
      python3 "$HERE/load.py" echo "$eport" 200 5
  done
  [ "$bits" = 64 ] || continue
done

# curl through the stack: a 50 MiB download from a kernel HTTP server, and a
# page from our select server.
kport=$(free_port)
bg python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$kport" >/dev/null 2>&1
await_http "$kport"
big() {
  local rc=0
  through curl -sS -o "$WORK/big.got" "http://127.0.0.1:$kport/big.bin" || rc=$?
  [ "$rc" = 0 ] || { echo "curl failed with status $rc" >&2; return 1; }
  cmp "$WORK/big.got" "$WORK/www/big.bin" >&2
}
check "curl through the stack downloads 50 MiB byte-identical" big
rm -f "$WORK/http.port"
bg "$ECHO64" select "$WORK/http.port" 0 http
hport=$(wait_port "$WORK/http.port")
page() { [ "$(through curl -s "http://127.0.0.1:$hport/")" = "hello from the server" ]; }
check "curl through the stack fetches from our select server" page
exit $FAIL
