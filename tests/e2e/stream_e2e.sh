#!/usr/bin/env bash
# Streams of ours through the stack: MIB MiB each way over 8 connections at
# once between a client through the stack and a kernel server, every byte
# checked, for both ABIs; then the client killed midway while it only
# sends (every byte its writes were told had gone still arrives) and the
# server killed midway (the client ends with what it got intact, and the
# stack serves on).
#   stream_e2e.sh TCPCLT STREAM64 STREAM32 MIB
source "$(dirname "$0")/e2e_lib.sh" "$1"
S64=$2 S32=$3 MIB=${4:-1024}
CONNS=8
PROG=$WORK/client.progress

# server MIB [CLIENT_PROGRESS]: a kernel server in the background; sets
# SERVER (its pid) and PORT.
server() {
  rm -f "$WORK/port"
  "$S64" server "$WORK/port" "$@" &
  SERVER=$!
  PIDS+=("$SERVER")
  PORT=$(wait_port "$WORK/port")
}
serve() { local mib=$1; shift; server "$mib" "$CONNS" "$WORK/server.progress" "$@"; }

# client MIB [--until-broken]: the client through the stack in the
# background; sets CLIENT once it has written its pid.
client() {
  local mib=$1; shift
  rm -f "$PROG" "$PROG.pid"
  through "$S64" client "$PORT" "$mib" "$CONNS" "$PROG" "$@" &
  PIDS+=($!)
  CLIENT=
  for _ in $(seq 200); do
    [ -s "$PROG.pid" ] && { CLIENT=$(cat "$PROG.pid"); return 0; }
    sleep 0.05
  done
  return 1
}

# Waits until the client's writes have taken a third of the bytes.
await_third() {
  local want=$((MIB * 1048576 / 3))
  for _ in $(seq 2400); do
    [ "$("$S64" sent "$PROG" "$CONNS" 2>/dev/null || echo 0)" -ge "$want" ] && return 0
    sleep 0.05
  done
  echo "the client never got a third of the way" >&2
  return 1
}

# Waits up to 120 s for a process that is not this shell's child to end.
await_end() {
  for _ in $(seq 2400); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.05
  done
  echo "process $1 did not end" >&2
  return 1
}

for bits in 64 32; do
  prog=S$bits
  serve "$MIB"
  check "$MIB MiB each way over $CONNS connections intact ($bits-bit)" \
    through "${!prog}" client "$PORT" "$MIB" "$CONNS" "$PROG"
  check "the kernel server got and sent every byte ($bits-bit)" wait "$SERVER"
done

# The client killed midway: stackd still writes what it had accepted. The
# server sends nothing here, so that the client's end holds nothing unread
# when it goes, which would reset the connection (as it would a kernel
# client's).
serve "$MIB" "$PROG"
if client "$MIB" --until-broken && await_third; then
  kill -KILL "$CLIENT"
  check "every byte a killed client's writes took arrives" wait "$SERVER"
else
  echo "FAIL: the client to kill did not start"; FAIL=1
fi

# The server killed midway: the client ends, with what it got intact.
serve "$MIB"
if client "$MIB" --until-broken && await_third; then
  kill -KILL "$SERVER"
  check "the client of a killed server ends" await_end "$CLIENT"
  wait "${PIDS[-1]}"
  check "the client of a killed server got every byte intact" test $? -eq 0
else
  echo "FAIL: the client of the server to kill did not start"; FAIL=1
fi

serve 64
check "the stack serves on after both" through "$S64" client "$PORT" 64 "$CONNS" "$PROG"
check "and the kernel server is content" wait "$SERVER"
exit $FAIL
