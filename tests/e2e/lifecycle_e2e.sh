#!/usr/bin/env bash
# Fork, exec and daemon end to end.
#   lifecycle_e2e.sh TCPCLT INETD_CAT DAEMON_SERVER STACKD_LOG
source "$(dirname "$0")/e2e_lib.sh" "$1"
INETD=$2 DAEMON=$3

# stackd in the foreground with its log, so that the test can read it.
mkdir -p "$DIR"
chmod 700 "$DIR"
STACKD=$(dirname "$TCPCLT")/../stackd
bg "$STACKD" --dir "$DIR" --foreground --log-level info 2>"$WORK/stackd.log"
for _ in $(seq 50); do [ -S "$DIR/hub" ] && break; sleep 0.1; done

port=$(free_port)
bg "${RUN[@]}" -- python3 -c "
import socketserver
class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)
class Server(socketserver.ForkingTCPServer):
    allow_reuse_address = True
    request_queue_size = 128
Server(('127.0.0.1', $port), Echo).serve_forever()"
for _ in $(seq 50); do python3 -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break; sleep 0.1; done
check "ForkingTCPServer through the stack serves 100 concurrent kernel clients" \
  python3 "$HERE/load.py" echo "$port" 100 5

rm -f "$WORK/inetd.port"
bg "${RUN[@]}" -- "$INETD" "$WORK/inetd.port" 3
iport=$(wait_port "$WORK/inetd.port")
check "inetd-style server runs cat on the stack socket it passes" \
  python3 "$HERE/load.py" echo "$iport" 3 5

rm -f "$WORK/daemon.port"
"${RUN[@]}" -- "$DAEMON" "$WORK/daemon.port" 2
dport=$(wait_port "$WORK/daemon.port")
check "a daemon()-ized server keeps serving after its parent exits" \
  python3 "$HERE/load.py" echo "$dport" 1 3

leak() {
  "${RUN[@]}" -- python3 -c "
import os, socket
socks = [socket.socket() for _ in range(5)] + [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
print(os.getpid())
os._exit(0)" > "$WORK/leak.pid"
  local pid
  pid=$(cat "$WORK/leak.pid")
  for _ in $(seq 50); do
    grep -q "pid $pid ended: releasing" "$WORK/stackd.log" && return 0
    sleep 0.1
  done
  return 1
}
check "a process that exits without closing leaves stackd holding nothing of it" leak
exit $FAIL
