#!/usr/bin/env bash
# Children made without the exported fork, and programs that do not use the
# library, holding stack sockets, end to end: a kernel client per case
# checks the bytes that the child sent on the socket its parent accepted
# through the stack.
#   spawn_e2e.sh TCPCLT PYTHON3 SERVER64 CHILD64 SERVER32 CHILD32
source "$(dirname "$0")/e2e_lib.sh" "$1"
PYTHON3=$2 SERVER64=$3 CHILD64=$4 SERVER32=$5 CHILD32=$6

# A kernel client per case, in order: "exec" and "echo" expect the word
# and the end of the stream, "cat" 1 MiB back, the others "pong CASE" to
# their "ping CASE".
client() {  # client PORT CASE...
  "$PYTHON3" - "$HERE" "$@" <<'PY'
import hashlib, os, socket, sys
sys.path.insert(0, sys.argv[1])
from load import exchange
port = int(sys.argv[2])
for case in sys.argv[3:]:
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    sent = b""
    if case in ("exec", "echo"):
        want = case.encode() + b"\n"
    elif case == "cat":
        sent = want = os.urandom(1 << 20)
    else:
        sent = b"ping %s\n" % case.encode()
        want = b"pong %s\n" % case.encode()
    got = exchange(s, sent, case == "cat")
    if hashlib.sha256(got).digest() != hashlib.sha256(want).digest():
        print("%s: got %d bytes %r" % (case, len(got), bytes(got[:60])), file=sys.stderr)
        sys.exit(1)
PY
}

# serve_and_check NAME CASES -- SERVER ARGS...: runs the server through the
# stack with its port file, runs the client for CASES, and checks both.
serve_and_check() {
  local name=$1 cases=$2
  shift 3
  rm -f "$WORK/port"
  "${RUN[@]}" -- "$@" > "$WORK/$name.log" 2>&1 &
  local server=$!
  PIDS+=($server)
  local port
  port=$(wait_port "$WORK/port") || return 1
  # shellcheck disable=SC2086
  client "$port" $cases || return 1
  wait "$server" || { cat "$WORK/$name.log" >&2; return 1; }
}

PY_SERVER='
import os, socket, subprocess, sys
port_file, child = sys.argv[1], sys.argv[2]
# Descriptor 3 is where children find the socket: the listener is not put there.
os.open("/dev/null", os.O_RDONLY)
lsock = socket.socket()
lsock.bind(("127.0.0.1", 0))
lsock.listen(8)
with open(port_file, "w") as f:
    f.write("%d\n" % lsock.getsockname()[1])
bad = 0
for case in sys.argv[3:]:
    conn, _ = lsock.accept()
    if case in ("echo", "cat"):
        argv = ["/bin/echo", "echo"] if case == "echo" else ["cat"]
        status = subprocess.run(argv, stdin=conn, stdout=conn, timeout=60).returncode
    elif case == "spawn":
        # The socket is not inheritable: the file action gives it to the child.
        pid = os.posix_spawn(child, [child, "3", case], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, conn.fileno(), 3)])
        conn.close()
        status = os.waitpid(pid, 0)[1]
    else:
        if conn.fileno() == 3:
            os.set_inheritable(3, True)
            conn.detach()
        else:
            os.dup2(conn.fileno(), 3)
            conn.close()
        if case == "system":
            status = os.system("%s 3 %s" % (child, case))
        else:
            status = subprocess.run(["sh", "-c", "%s 3 %s; true" % (child, case)], pass_fds=[3],
                                    timeout=60).returncode
        os.close(3)
    if status != 0:
        print("%s: status %d" % (case, status), file=sys.stderr)
        bad = 1
    conn.close()
sys.exit(bad)
'

check "python3 hands accepted sockets to /bin/echo and cat, and to children of os.system, posix_spawn and sh -c" \
  serve_and_check python "echo cat system spawn shell" -- \
  "$PYTHON3" -c "$PY_SERVER" "$WORK/port" "$CHILD64" echo cat system spawn shell

C_CASES="spawn spawnp system shell popen vfork exec"
for abi in 64 32; do
  server=SERVER$abi child=CHILD$abi
  # posix_spawnp finds the child in PATH.
  check "a $abi-bit server of ours hands sockets to children of $C_CASES" \
    serve_and_check "c$abi" "$C_CASES" -- \
    env PATH="$(dirname "${!child}"):$PATH" "${!server}" "$WORK/port" "${!child}" $C_CASES
done
exit $FAIL
