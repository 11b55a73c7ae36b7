# Shared by the end-to-end scripts: a private transport directory, tcpclt,
# waiting for port files, and stopping what was started.
#   source e2e_lib.sh TCPCLT
set -uo pipefail
TCPCLT=$1
WORK=$(mktemp -d /tmp/tcpclt-e2e.XXXXXX)
DIR=$WORK/mts
FAIL=0
PIDS=()
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

e2e_cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  "$TCPCLT" stop --dir "$DIR" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap e2e_cleanup EXIT

# tcpclt run with this script's transport directory; E2E_FAST_TCP=1 runs
# every program with fast TCP on.
RUN=("$TCPCLT" run --dir "$DIR")
[ "${E2E_FAST_TCP:-0}" = 1 ] && RUN+=(--fast-tcp)
through() { "${RUN[@]}" -- "$@"; }

# Starts a command in the background, remembered for the clean-up.
bg() { "$@" & PIDS+=($!); }

# Waits for a file that a server writes its port into; prints the port.
wait_port() {
  for _ in $(seq 100); do
    if [ -s "$1" ]; then cat "$1"; return 0; fi
    sleep 0.1
  done
  echo "no port in $1" >&2
  return 1
}

# Waits for a kernel HTTP server on 127.0.0.1:PORT to answer a GET.
await_http() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "no HTTP server answers on port $1" >&2
  return 1
}

# Waits for a kernel UDP echo server on 127.0.0.1:PORT to echo a datagram:
# one sent before it has bound its port is dropped, and a blocking
# receive of the answer would wait for ever.
await_udp_echo() {
  python3 - "$1" <<'PY' || { echo "no UDP echo server answers on port $1" >&2; return 1; }
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.1)
for _ in range(100):
    s.sendto(b"?", ("127.0.0.1", int(sys.argv[1])))
    try:
        s.recv(16)
        sys.exit(0)
    except OSError:
        pass
sys.exit(1)
PY
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

check() {  # check NAME COMMAND...: runs it, records a failure
  local name=$1; shift
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name"; FAIL=1; fi
}
