#!/usr/bin/env bash
# A stream socket that a new program image inherits, end to end: an
# inetd-style server of ours (both ABIs) reads the first bytes of each
# connection itself, writes them back, and execs cat on the connection
# (on descriptors 0, 1 and 5); a kernel client checks that the whole stream
# came back in order, nothing lost and nothing twice.
#   exec_e2e.sh TCPCLT PYTHON3 INETD_CAT64 INETD_CAT32
source "$(dirname "$0")/e2e_lib.sh" "$1"
PYTHON3=$2 INETD64=$3 INETD32=$4

# client PORT COUNT: COUNT connections at once, 1 MiB each way.
client() {
  "$PYTHON3" - "$HERE" "$@" <<'PY'
import hashlib, os, socket, sys, threading
sys.path.insert(0, sys.argv[1])
from load import exchange
port, count = int(sys.argv[2]), int(sys.argv[3])
bad = []
def one(i):
    data = os.urandom(1 << 20)
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    got = exchange(s, data, True)
    if hashlib.sha256(got).digest() != hashlib.sha256(data).digest():
        bad.append("connection %d: %d of %d bytes, or other ones" % (i, len(got), len(data)))
threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for b in bad:
    print(b, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
}

# One connection where the server reads nothing first, and three where it
# reads a little, or more than a window's worth, before the exec.
serve() {  # serve SERVER PREREAD COUNT
  rm -f "$WORK/port"
  "${RUN[@]}" -- "$1" "$WORK/port" "$3" "$2" > "$WORK/server.log" 2>&1 &
  local server=$!
  PIDS+=($server)
  local port
  port=$(wait_port "$WORK/port") || return 1
  client "$port" "$3" || return 1
  wait "$server" || { cat "$WORK/server.log" >&2; return 1; }
}

for abi in 64 32; do
  server=INETD$abi
  for preread in 0 10 300000; do
    check "a $abi-bit inetd-style server reads $preread bytes, then cat gets the rest of the stream" \
      serve "${!server}" "$preread" 3
  done
done
exit $FAIL
