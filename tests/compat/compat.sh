#!/usr/bin/env bash
# Unchanged real programs through the stack on loopback, one row each,
# printed as a table: PASS or FAIL with a one-line reason. Every row checks
# the bytes that went across (checksums, expected output), runs in its own
# temporary directory with its own stackd and free ports, and has a
# time-out; whatever it started is stopped when it ends.
usage() {
  cat <<'EOF'
usage: compat.sh [--fast-tcp] [--kernel | --through server|client] [--keep]
                 [--strace] [--tcpclt PATH] [ROW...]

ROW is a row's name or the first part of it (nginx: nginx-curl and
nginx-ab); without one every row runs. The exit status is 0 when every row
that ran passed.

  --fast-tcp     pass --fast-tcp to 'tcpclt run' (ignored while tcpclt has
                 no such option)
  --kernel       run every row without the stack, to check the rows
                 themselves
  --through SIDE only the servers or only the clients through the stack,
                 the other side on the kernel
  --keep         keep the temporary directory with each row's logs
  --strace       run what goes through the stack under strace -f, into
                 ROW/NAME.strace in the kept directory
  --tcpclt PATH  the tcpclt to run (default: build/x86_64/tools/tcpclt)
  --list         list the rows

environment: COMPAT_ROW_TIMEOUT (s, default 120), COMPAT_STEP_TIMEOUT (the
time-out of one client or wait, s, default 30)
EOF
}
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SELF=$HERE/$(basename "${BASH_SOURCE[0]}")
TOP=$(cd "$HERE/../.." && pwd)
source "$HERE/compat_lib.sh"
R=${COMPAT_R:-}
TCPCLT=${COMPAT_TCPCLT:-$TOP/build/x86_64/tools/tcpclt}

# name|which sides go through the stack|what runs
ROWS=(
  "asyncio|server+client|python3 asyncio echo server and client, default event loop"
  "selectors|server+client|python3 selectors.DefaultSelector echo server and client"
  "node-http|server+client|node http server and client: GET of a file, POST of 1 MiB, a destroyed connection"
  "nginx-curl|server+client|nginx serving a 10 MiB file to curl"
  "nginx-ab|server+client|nginx serving a 10 MiB file to ab -k"
  "sshd|server+client|sshd on a high port, ssh runs sha256sum on 1 MiB"
  "inetd-echo|server+client|python3 hands the accepted socket to /bin/echo"
  "inetd-cat|server+client|python3 hands the accepted socket to cat, 1 MiB back"
  "redis|server+client|redis-server, redis-cli SET and GET of 1 MiB"
  "socat-tcp|server+client|socat over TCP, 1 MiB each way"
  "socat-tcp6|server+client|socat over TCP6, 1 MiB each way"
  "socat-udp|server+client|socat over UDP, a datagram each way"
  "nc-tcp|server+client|nc over TCP, 1 MiB each way"
  "nc-tcp6|server+client|nc over TCP6, 1 MiB each way"
  "nc-udp|server+client|nc over UDP, a datagram each way"
)

row_field() {  # row_field NAME FIELD(1-3)
  local r
  for r in "${ROWS[@]}"; do
    [ "${r%%|*}" = "$1" ] && { echo "$r" | cut -d'|' -f"$2"; return; }
  done
}

# ---- the rows (compat.sh --row NAME runs one, under a time-out) ----

random_file() { head -c "$2" /dev/urandom > "$1"; }

# The interpreter itself, not a version manager's shim script that would
# run through the stack before it.
PY=("$(python3 -c 'import sys; print(sys.executable)')" "$HERE/progs.py")

# py_pair KIND: progs.py's KIND-server and KIND-client; the client prints
# "ok" when its bytes came back.
py_pair() {
  local port; port=$(free_port)
  serve server -- "${PY[@]}" "$1-server" "$port"
  await server tcp "$port"
  run client -- "${PY[@]}" "$1-client" "$port"
  ok_line client
}

row_asyncio() { py_pair asyncio; pass "4 connections x 256 KiB echoed intact"; }
row_selectors() { py_pair selectors; pass "1 MiB echoed intact"; }

row_node-http() {
  local port; port=$(free_port)
  random_file "$R/file" $((4 << 20))
  serve server -- node "$HERE/http.js" server "$port" "$R/file"
  await server tcp "$port"
  run client -- node "$HERE/http.js" client "$port" "$R/file"
  ok_line client
  pass "2 GETs of 4 MiB over keep-alive and a 1 MiB POST intact; a connection the server destroyed ended"
}

nginx_up() {
  local port=$1
  mkdir -p "$R/www"
  random_file "$R/www/big.bin" $((10 << 20))
  nginx_conf "$R/nginx" "$port" "$R/www" 2
  nginx_argv "$R/nginx"
  serve nginx -- "${ARGV[@]}"
  await nginx tcp "$port"
}

row_nginx-curl() {
  local port; port=$(free_port)
  nginx_up "$port"
  run curl -o "$R/got" -- curl -sS --max-time "$STEP_TIMEOUT" "http://127.0.0.1:$port/big.bin"
  same "curl" "$R/www/big.bin" "$R/got"
  pass "10 MiB downloaded intact"
}

row_nginx-ab() {
  local port n=20; port=$(free_port)
  nginx_up "$port"
  run ab -- ab -k -n $n -c 4 -s "$STEP_TIMEOUT" "http://127.0.0.1:$port/big.bin"
  local log=$R/ab.log
  grep -q "^Document Length: *10485760 bytes" "$log" || fail "ab: $(grep -m1 'Document Length' "$log" || last_line ab)"
  grep -q "^Complete requests: *$n\$" "$log" || fail "ab: $(grep -m1 'Complete requests' "$log" || last_line ab)"
  grep -q "^Failed requests: *0\$" "$log" || fail "ab: $(grep -A1 -m1 'Failed requests' "$log" | tr -s ' \n' ' ')"
  grep -q "^Keep-Alive requests: *$n\$" "$log" || fail "ab: $(grep -m1 'Keep-Alive requests' "$log")"
  grep -q "^Non-2xx" "$log" && fail "ab: $(grep -m1 '^Non-2xx' "$log")"
  pass "$n keep-alive requests of 10 MiB, all of the right length"
}

row_sshd() {
  local port user; port=$(free_port); user=$(id -un)
  # Run as root, sshd wants its privilege separation directory, which
  # the service would have made.
  [ "$(id -u)" -eq 0 ] && mkdir -p -m 0755 /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$R/host_key" || fail "ssh-keygen failed"
  ssh-keygen -q -t ed25519 -N '' -f "$R/id" || fail "ssh-keygen failed"
  cp "$R/id.pub" "$R/authorized_keys"
  cat > "$R/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $R/host_key
PidFile $R/sshd.pid
AuthorizedKeysFile $R/authorized_keys
AllowUsers $user
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
UseDNS no
PrintMotd no
PrintLastLog no
LogLevel VERBOSE
EOF
  random_file "$R/in" $((1 << 20))
  serve sshd -- "$(command -v sshd || echo /usr/sbin/sshd)" -D -e -f "$R/sshd_config"
  await sshd tcp "$port"
  run ssh -i "$R/in" -o "$R/got" -- ssh -F /dev/null -i "$R/id" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile="$R/known_hosts" -o ConnectTimeout=10 \
    -p "$port" "$user@127.0.0.1" 'sha256sum; echo done'
  printf '%s  -\ndone\n' "$(sha256sum < "$R/in" | cut -d' ' -f1)" > "$R/want"
  cmp -s "$R/want" "$R/got" || fail "ssh: the remote command printed '$(head -c 80 "$R/got" | tr '\n' ' ')'"
  pass "the remote sha256sum of 1 MiB sent by ssh is right"
}

row_inetd-echo() {
  local port; port=$(free_port)
  serve server -- "${PY[@]}" inetd-server "$port" /bin/echo "hello from echo"
  await server tcp "$port"
  run client -- "${PY[@]}" inetd-client "$port" "hello from echo"
  ok_line client
  finish server
  pass "/bin/echo wrote its line to the socket"
}

row_inetd-cat() {
  local port; port=$(free_port)
  serve server -- "${PY[@]}" inetd-server "$port" cat
  await server tcp "$port"
  run client -- "${PY[@]}" inetd-cat-client "$port"
  ok_line client
  finish server
  pass "cat echoed 1 MiB intact"
}

row_redis() {
  local port; port=$(free_port)
  random_file "$R/raw" $((768 << 10))
  base64 -w 0 "$R/raw" > "$R/in"   # redis-cli's --raw output ends with a newline
  mkdir -p "$R/redis"
  redis_argv "$R/redis" "$port"
  serve redis -- "${ARGV[@]}"
  await redis tcp "$port"
  run set -i "$R/in" -- redis-cli -h 127.0.0.1 -p "$port" -x SET blob
  grep -qx OK "$R/set.log" || fail "SET answered: $(last_line set)"
  run get -o "$R/got" -- redis-cli -h 127.0.0.1 -p "$port" --raw GET blob
  { cat "$R/in"; echo; } > "$R/want"
  same "GET" "$R/want" "$R/got"
  pass "SET and GET of 1 MiB intact"
}

# tcp_both TOOL FAMILY: 1 MiB from client to server, then 1 MiB from
# server to client, each over a new connection to a new port.
tcp_both() {
  local tool=$1 fam=$2 dir port host=127.0.0.1 proto=tcp
  [ "$fam" = 6 ] && host=::1 proto=tcp6
  random_file "$R/in" $((1 << 20))
  for dir in up down; do
    port=$(free_port "$fam")
    if [ "$tool" = socat ]; then
      local listen="TCP$fam-LISTEN:$port,bind=$host,reuseaddr" connect="TCP$fam:$host:$port"
      [ "$fam" = 6 ] && listen="TCP6-LISTEN:$port,bind=[::1],reuseaddr" connect="TCP6:[::1]:$port"
      if [ $dir = up ]; then
        serve up-server -- socat -u "$listen" "CREATE:$R/up"
        await up-server "$proto" "$port"
        run up-client -- socat -u "OPEN:$R/in" "$connect"
      else
        serve down-server -- socat -u "OPEN:$R/in" "$listen"
        await down-server "$proto" "$port"
        run down-client -- socat -u "$connect" "CREATE:$R/down"
      fi
    elif [ $dir = up ]; then
      serve up-server -o "$R/up" -- nc -"$fam" -l "$host" "$port"
      await up-server "$proto" "$port"
      run up-client -i "$R/in" -- nc -"$fam" -N "$host" "$port"
    else
      serve down-server -i "$R/in" -- nc -"$fam" -N -l "$host" "$port"
      await down-server "$proto" "$port"
      run down-client -o "$R/down" -- nc -"$fam" -d "$host" "$port"
    fi
    finish $dir-server
  done
  same "client to server" "$R/in" "$R/up"
  same "server to client" "$R/in" "$R/down"
  pass "1 MiB each way intact"
}

row_socat-tcp() { tcp_both socat 4; }
row_socat-tcp6() { tcp_both socat 6; }
row_nc-tcp() { tcp_both nc 4; }
row_nc-tcp6() { tcp_both nc 6; }

row_socat-udp() {
  local port; port=$(free_port 4 udp)
  random_file "$R/raw" 900
  base64 -w 0 "$R/raw" > "$R/in"
  # One datagram in, the same datagram back to its sender, then the
  # server ends; the client waits 2 s after sending for the answer.
  serve server -- socat "UDP-RECVFROM:$port,bind=127.0.0.1" PIPE
  await server udp "$port"
  run client -i "$R/in" -o "$R/got" -- socat -t 2 - "UDP-SENDTO:127.0.0.1:$port"
  same "the echoed datagram" "$R/in" "$R/got"
  finish server
  pass "a 1200-byte datagram each way intact"
}

row_nc-udp() {
  local port; port=$(free_port 4 udp)
  random_file "$R/raw" 900
  base64 -w 0 "$R/raw" > "$R/in"
  echo "answer of the server" > "$R/answer"
  # The server takes the first datagram's sender as its peer and sends it
  # its standard input; the client waits 2 s after its input ends.
  serve server -i "$R/answer" -o "$R/up" -- nc -u -l 127.0.0.1 "$port"
  await server udp "$port"
  run client -i "$R/in" -o "$R/got" -- nc -u -w 2 127.0.0.1 "$port"
  await_file "$R/up" "$(stat -c %s "$R/in")"
  same "client to server" "$R/in" "$R/up"
  same "server to client" "$R/answer" "$R/got"
  pass "a datagram each way intact"
}

if [ "${1:-}" = --row ]; then
  trap run_cleanup EXIT
  "row_$2"
  fail "the row ended without a verdict"
fi

# ---- the table ----

FAST=0 KEEP=0
export COMPAT_KERNEL= COMPAT_THROUGH= COMPAT_STRACE= COMPAT_RUN_FLAGS= COMPAT_TCPCLT=$TCPCLT
picked=()
while [ $# -gt 0 ]; do
  case $1 in
    --fast-tcp) FAST=1 ;;
    --kernel) COMPAT_KERNEL=1 ;;
    --through)
      [ "${2:-}" = server ] || [ "${2:-}" = client ] || { usage >&2; exit 2; }
      COMPAT_THROUGH=$2; shift ;;
    --keep) KEEP=1 ;;
    --strace) COMPAT_STRACE=1 KEEP=1 ;;
    --tcpclt) COMPAT_TCPCLT=$2; shift ;;
    --list) for r in "${ROWS[@]}"; do echo "$r" | awk -F'|' '{ printf "%-11s %-13s %s\n", $1, $2, $3 }'; done; exit 0 ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) picked+=("$1") ;;
  esac
  shift
done
TCPCLT=$COMPAT_TCPCLT

selected=()
for r in "${ROWS[@]}"; do
  name=${r%%|*}
  if [ ${#picked[@]} -eq 0 ]; then selected+=("$name"); continue; fi
  for p in "${picked[@]}"; do
    if [ "$name" = "$p" ] || [[ $name == "$p"-* ]]; then selected+=("$name"); break; fi
  done
done
for p in "${picked[@]}"; do
  found=0
  for name in "${selected[@]}"; do [ "$name" = "$p" ] || [[ $name == "$p"-* ]] && found=1; done
  [ $found -eq 1 ] || { echo "compat: no row $p (rows: $("$SELF" --list | cut -d' ' -f1 | tr '\n' ' '))" >&2; exit 2; }
done

if [ -z "$COMPAT_KERNEL" ]; then
  [ -x "$TCPCLT" ] || { echo "compat: no tcpclt at $TCPCLT (make build)" >&2; exit 2; }
  if [ $FAST -eq 1 ]; then
    COMPAT_RUN_FLAGS=$(fast_tcp_flag "$TCPCLT")
    [ -z "$COMPAT_RUN_FLAGS" ] && echo "compat: tcpclt run has no --fast-tcp yet; the rows run without it"
  fi
fi

WORK=$(mktemp -d /tmp/tcpclt-compat.XXXXXX)
ROW_TIMEOUT=${COMPAT_ROW_TIMEOUT:-120}
cleanup() {
  local d
  if [ -z "$COMPAT_KERNEL" ]; then
    for d in "$WORK"/*/mts; do [ -d "$d" ] && "$TCPCLT" stop --dir "$d" >/dev/null 2>&1; done
  fi
  if [ $KEEP -eq 1 ]; then echo "compat: the rows' logs are in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
# A row runs in a process group of its own, which an interrupt of this
# script does not reach: it is ended here.
trap '[ -n "${tpid:-}" ] && kill -TERM -- -"$tpid" 2>/dev/null; exit 130' INT TERM

mode="through the stack${COMPAT_RUN_FLAGS:+ ($COMPAT_RUN_FLAGS)}"
[ -n "$COMPAT_THROUGH" ] && mode="with only the ${COMPAT_THROUGH}s through the stack"
[ -n "$COMPAT_KERNEL" ] && mode="without the stack (--kernel)"
echo "compat: ${#selected[@]} rows $mode"
printf '%-11s %-4s  %-13s %s\n' ROW "" STACK REASON
passed=0 failed=0
for name in "${selected[@]}"; do
  R=$WORK/$name
  mkdir -p "$R"
  COMPAT_R=$R timeout -k 5 "$ROW_TIMEOUT" "$SELF" --row "$name" >"$R/row.log" 2>&1 &
  tpid=$!
  wait $tpid
  rc=$?
  # timeout made its own process group; anything of the row still in it
  # (a server's child) is ended with it.
  kill -KILL -- -"$tpid" 2>/dev/null
  tpid=
  if [ -f "$R/result" ]; then
    verdict=$(cut -d' ' -f1 "$R/result")
    reason=$(cut -d' ' -f2- "$R/result")
  elif [ $rc -eq 124 ]; then
    verdict=FAIL reason="the row timed out after $ROW_TIMEOUT s while $(cat "$R/step" 2>/dev/null)"
  else
    verdict=FAIL reason="the row ended ($rc): $(grep -v '^$' "$R/row.log" | tail -n 1)"
  fi
  if [ -z "$COMPAT_KERNEL" ] && [ -d "$R/mts" ]; then
    "$TCPCLT" stop --dir "$R/mts" >/dev/null 2>&1
  fi
  if [ "$verdict" = PASS ]; then passed=$((passed + 1)); else verdict=FAIL failed=$((failed + 1)); fi
  sides=$(row_field "$name" 2)
  [ -n "$COMPAT_THROUGH" ] && sides=$COMPAT_THROUGH
  [ -n "$COMPAT_KERNEL" ] && sides=none
  printf '%-11s %-4s  %-13s %s\n' "$name" "$verdict" "$sides" "$reason"
done
echo "compat: $passed passed, $failed failed"
[ $failed -eq 0 ]
