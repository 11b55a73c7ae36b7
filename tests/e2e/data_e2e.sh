#!/usr/bin/env bash
# The data path end to end: unchanged python3 and programs of ours talking
# through the stack to kernel peers on loopback.
#   data_e2e.sh TCPCLT STREAM64 STREAM32 ECHO_SERVER MIB UDP_CLIENT32
source "$(dirname "$0")/e2e_lib.sh" "$1"
STREAM64=$2 STREAM32=$3 ECHO=$4 MIB=${5:-1024} UDP32=${6:-}

# A 50 MiB download with urllib.request (blocking sockets, no time-out)
# from a kernel HTTP server.
mkdir -p "$WORK/www"
head -c $((50 << 20)) /dev/urandom > "$WORK/www/big.bin"
port=$(free_port)
bg python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$port" >/dev/null 2>&1
await_http "$port"
check "urllib download of 50 MiB is byte-identical" through python3 -c "
import hashlib, sys, urllib.request
data = urllib.request.urlopen('http://127.0.0.1:$port/big.bin').read()
want = hashlib.sha256(open('$WORK/www/big.bin', 'rb').read()).hexdigest()
sys.exit(0 if hashlib.sha256(data).hexdigest() == want and len(data) == 50 << 20 else 1)"

# UDP with a kernel echo server, blocking and non-blocking sockets.
uport=$(free_port)
bg python3 "$HERE/load.py" udpecho "$uport" 60
await_udp_echo "$uport"
check "UDP exchange, blocking and non-blocking" through python3 -c "
import select, socket, sys
for blocking in (True, False):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setblocking(blocking)
    for i in range(50):
        msg = b'datagram %d' % i * (1 + i % 7)
        s.sendto(msg, ('127.0.0.1', $uport))
        if not blocking:
            select.select([s], [], [], 5)
        data, addr = s.recvfrom(65536)
        if data != msg or addr != ('127.0.0.1', $uport):
            sys.exit(1)
    s.close()"
if [ -n "$UDP32" ]; then
  check "UDP exchange of a 32-bit program of ours" through "$UDP32" "$uport" 50
fi

# A large stream both ways while a second connection of the same process
# carries small request/replies, 64-bit and 32-bit.
for bits in 64 32; do
  prog=STREAM$bits
  rm -f "$WORK/echo.port"
  bg "$ECHO" poll "$WORK/echo.port" 2
  eport=$(wait_port "$WORK/echo.port")
  check "$MIB MiB each way intact beside small request/replies ($bits-bit)" through "${!prog}" "$eport" "$MIB"
done
exit $FAIL
