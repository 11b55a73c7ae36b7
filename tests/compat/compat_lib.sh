# Shared by the compatibility rows and the benchmarks of unchanged servers:
# free ports, whether a port is bound, the servers' configurations, and
# starting servers and clients with time-outs and reasons for failures.
#   source compat_lib.sh

# free_port [4|6] [tcp|udp]: a port that nothing holds on loopback now.
free_port() {
  python3 - "${1:-4}" "${2:-tcp}" <<'EOF'
import socket, sys
family = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
kind = socket.SOCK_DGRAM if sys.argv[2] == "udp" else socket.SOCK_STREAM
s = socket.socket(family, kind)
s.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
print(s.getsockname()[1])
EOF
}

# bound tcp|tcp6|udp|udp6 PORT: whether a socket listens (tcp) or is bound
# (udp) on PORT, read from /proc/net so that no connection is made: a
# server that takes one connection would take the probe's. It prints the
# socket's inode.
bound() {
  local hex
  hex=$(printf '%04X' "$2")
  awk -v port="$hex" -v tcp="${1%6}" '
    NR > 1 { split($2, a, ":"); if (a[2] == port && (tcp != "tcp" || $4 == "0A")) { print $10; found = 1; exit } }
    END { exit !found }' "/proc/net/$1"
}

# holds PID INODE: whether process PID holds the socket INODE.
holds() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$2\]"; }

# nginx_conf DIR PORT ROOT WORKERS: nginx.conf in DIR for a server on
# 127.0.0.1:PORT serving ROOT, with its pid file and temporary files in
# DIR and its log on standard error, serving files as Debian's
# configuration does (sendfile on).
nginx_conf() {
  local dir=$1 user=
  mkdir -p "$dir/tmp"
  # Run as root, nginx's workers would otherwise become a user that
  # cannot read a private temporary directory.
  [ "$(id -u)" -eq 0 ] && user="user root;"
  cat > "$dir/nginx.conf" <<EOF
$user
daemon off;
worker_processes $4;
pid $dir/nginx.pid;
error_log stderr notice;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server { listen 127.0.0.1:$2; root $3; }
}
EOF
}

# nginx_argv DIR / redis_argv DIR PORT: set ARGV to the command line of
# the server of nginx_conf DIR, or of a redis-server on 127.0.0.1:PORT
# that keeps its files in DIR and saves nothing.
nginx_argv() { ARGV=(nginx -e stderr -p "$1" -c "$1/nginx.conf"); }
redis_argv() {
  ARGV=(redis-server --bind 127.0.0.1 --port "$2" --dir "$1" --save "" --appendonly no --daemonize no)
}

# fast_tcp_flag TCPCLT: --fast-tcp when this tcpclt's run knows it.
fast_tcp_flag() { "$1" run --help 2>&1 | grep -q -- '--fast-tcp' && echo --fast-tcp; }

# One run of servers and clients (a compatibility row, a side of a
# benchmark) in the directory R, which holds every log and file of the run
# and the transport directory of its own stackd (R/mts). The caller sets R
# and TCPCLT; COMPAT_KERNEL=1 runs everything without the stack;
# COMPAT_RUN_FLAGS are passed to tcpclt run. pass and fail end the run with
# a verdict in R/result. PID holds the servers still running, which
# run_cleanup stops.
STEP_TIMEOUT=${COMPAT_STEP_TIMEOUT:-30}
declare -A PID=() ON_KERNEL=()

run_cleanup() {
  local p
  for p in "${PID[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PID[@]}"; do wait "$p" 2>/dev/null; done
}

step() { echo "$*" > "$R/step"; }
pass() { echo "PASS $*" > "$R/result"; exit 0; }
fail() { echo "FAIL $*" > "$R/result"; exit 1; }

# argv ROLE NAME CMD...: sets CMD to the command line that runs CMD, a
# server or a client (ROLE), through the stack, or as it is with
# COMPAT_KERNEL, with the option -k, or when COMPAT_THROUGH (server or
# client) names the other role; KOPT says which. With COMPAT_STRACE, a
# program through the stack runs under strace -f into R/NAME.strace.
argv() {
  local role=$1 name=$2
  shift 2
  if [ -n "${COMPAT_KERNEL:-}" ] || [ "$KOPT" = 1 ] ||
     { [ -n "${COMPAT_THROUGH:-}" ] && [ "$COMPAT_THROUGH" != "$role" ]; }; then
    KOPT=1 CMD=("$@")
    return
  fi
  # The run's stackd is started before its first program, so that its
  # start is neither in a program's log nor in a trace.
  [ -s "$R/mts/stackd.pid" ] || "$TCPCLT" run --dir "$R/mts" -- true >"$R/tcpclt.log" 2>&1
  CMD=("$TCPCLT" run --dir "$R/mts" ${COMPAT_RUN_FLAGS:-} -- "$@")
  [ -n "${COMPAT_STRACE:-}" ] && CMD=(strace -f -s 64 -o "$R/$name.strace" "${CMD[@]}")
}

# last_line NAME: the last line that program NAME wrote, cut to fit a
# table row; first_error NAME: its first line that reports an error.
# Log lines lose their time stamps (nginx's, redis's) to fit.
one_line() {
  tr -s '[:space:]' ' ' | sed -E 's/^ //; s/ $//
    s|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} (\[[a-z]+\]) [0-9]+#[0-9]+: |\1 |
    s/^[0-9]+:[A-Z] [0-9]+ [A-Z][a-z]{2} [0-9]{4} [0-9:.]+ [#*.-] //' | cut -c1-150
}
last_line() {
  local line
  line=$(grep -v '^[[:space:]]*$' "$R/$1.log" 2>/dev/null | tail -n 1 | one_line)
  echo "${line:-no output}"
}
first_error() {
  grep -v '^ *File "' "$R/$1.log" 2>/dev/null |
    grep -m1 -E '\[(alert|emerg|crit)\]|[Ee]rror|[Ff]atal|Guru|denied|not permitted|[Bb]ad file|Abort' | one_line
}

# exited NAME RC: how program NAME ended, for a reason.
exited() {
  if [ "$2" -eq 124 ]; then echo "$1 timed out after $STEP_TIMEOUT s"
  elif [ "$2" -gt 128 ] && [ "$2" -le 192 ]; then echo "$1 killed by SIG$(kill -l $(($2 - 128)))"
  else echo "$1 exited ($2)"; fi
}

# Options of serve and run: -i IN (standard input, default /dev/null),
# -o OUT (standard output, default the program's log with its standard
# error), -k (on the kernel, not through the stack), then -- and the
# command.
redirs() {
  IN=/dev/null OUT= KOPT=0 NOPT=1
  while [ "$1" != -- ]; do
    case $1 in
      -i) IN=$2; shift; NOPT=$((NOPT + 1)) ;;
      -o) OUT=$2; shift; NOPT=$((NOPT + 1)) ;;
      -k) KOPT=1 ;;
    esac
    shift
    NOPT=$((NOPT + 1))
  done
}

# serve NAME [-i IN] [-o OUT] [-k] -- CMD...: starts a server through the
# stack in the background.
serve() {
  local name=$1; shift
  redirs "$@"; shift $NOPT
  argv server "$name" "$@"
  ON_KERNEL[$name]=$KOPT
  if [ -n "$OUT" ]; then "${CMD[@]}" <"$IN" >"$OUT" 2>"$R/$name.log" &
  else "${CMD[@]}" <"$IN" >"$R/$name.log" 2>&1 & fi
  PID[$name]=$!
}

# gone_server: whether a server has gone; GONE says which and why. A
# server that has gone gives the reason of a failure first.
gone_server() {
  local n rc
  for n in "${!PID[@]}"; do
    kill -0 "${PID[$n]}" 2>/dev/null && continue
    wait "${PID[$n]}"; rc=$?
    unset "PID[$n]"
    local err; err=$(first_error "$n")
    GONE="$(exited "$n" $rc): ${err:-$(last_line "$n")}"
    return 0
  done
  return 1
}

# server_notes: NOTES says what the servers said went wrong, for a
# client's failure: the reason of one that has gone, else the first error
# each live one logged.
server_notes() {
  local n err
  NOTES=
  gone_server && { NOTES="; $GONE"; return; }
  for n in "${!PID[@]}"; do
    err=$(first_error "$n")
    [ -n "$err" ] && NOTES+="; $n: $err"
  done
}

# await NAME PROTO PORT: waits until server NAME listens on PORT, and
# checks that the stack holds that socket when NAME runs through it: a
# program that bypassed the library would pass on the kernel's socket.
await() {
  local inode
  step "waiting for $1 to listen on $2 port $3"
  for _ in $(seq $((STEP_TIMEOUT * 10))); do
    if inode=$(bound "$2" "$3"); then
      [ -n "${COMPAT_KERNEL:-}" ] || [ "${ON_KERNEL[$1]}" = 1 ] ||
        holds "$(cat "$R/mts/stackd.pid" 2>/dev/null)" "$inode" ||
        fail "$1 listens on $2 port $3 with a kernel socket of its own, not through the stack"
      return 0
    fi
    gone_server && fail "$GONE"
    sleep 0.1
  done
  fail "$1 does not listen on $2 port $3 after $STEP_TIMEOUT s: $(last_line "$1")"
}

# run NAME [-i IN] [-o OUT] [-k] -- CMD...: runs a client through the stack
# with a time-out. On failure the row fails with the client's last line,
# and first the server's when a server has gone.
run() {
  local name=$1 rc why
  shift
  redirs "$@"; shift $NOPT
  argv client "$name" "$@"
  step "running $name"
  if [ -n "$OUT" ]; then
    timeout --foreground -k 2 "$STEP_TIMEOUT" "${CMD[@]}" <"$IN" >"$OUT" 2>"$R/$name.log"
  else
    timeout --foreground -k 2 "$STEP_TIMEOUT" "${CMD[@]}" <"$IN" >"$R/$name.log" 2>&1
  fi
  rc=$?
  [ $rc -eq 0 ] && return 0
  server_notes
  fail "$(exited "$name" $rc): $(last_line "$name")$NOTES"
}

# finish NAME: waits for server NAME to end by itself (a server of one
# connection), failing the row when it does not or fails.
finish() {
  local rc
  step "waiting for $1 to end"
  for _ in $(seq $((STEP_TIMEOUT * 10))); do
    kill -0 "${PID[$1]}" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "${PID[$1]}" 2>/dev/null && fail "$1 still runs $STEP_TIMEOUT s after its client ended"
  wait "${PID[$1]}"; rc=$?
  unset "PID[$1]"
  local err; err=$(first_error "$1")
  [ $rc -eq 0 ] || fail "$(exited "$1" $rc): ${err:-$(last_line "$1")}"
}

# await_file FILE BYTES: waits until FILE holds BYTES bytes (a datagram
# server's output), failing the row when it does not.
await_file() {
  step "waiting for $2 bytes in $(basename "$1")"
  for _ in $(seq $((STEP_TIMEOUT * 10))); do
    [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ] && return 0
    gone_server && fail "$GONE"
    sleep 0.1
  done
  fail "$(basename "$1") holds $(stat -c %s "$1" 2>/dev/null || echo 0) of $2 bytes after $STEP_TIMEOUT s"
}

same() {  # same WHAT WANT_FILE GOT_FILE
  cmp -s "$2" "$3" && return 0
  fail "$1: $(stat -c %s "$3" 2>/dev/null || echo 0) of $(stat -c %s "$2") bytes, or different ones"
}

ok_line() {  # ok_line NAME: the client printed "ok"
  grep -qx ok "$R/$1.log" || fail "$1 did not confirm the bytes: $(last_line "$1")"
}

# run_side DIR KERNEL FUNC ARGS...: runs FUNC as one run in DIR, in a
# subshell, without the stack when KERNEL is 1; stops its stackd and sets
# VERDICT (PASS or FAIL) and REASON from its result.
run_side() {
  local dir=$1 kernel=$2
  shift 2
  mkdir -p "$dir"
  (
    R=$dir
    COMPAT_KERNEL=
    [ "$kernel" = 1 ] && COMPAT_KERNEL=1
    trap run_cleanup EXIT
    "$@"
    fail "ended without a verdict"
  ) 2>"$dir/side.log"
  [ -d "$dir/mts" ] && "$TCPCLT" stop --dir "$dir/mts" >/dev/null 2>&1
  read -r VERDICT REASON < "$dir/result" || VERDICT=FAIL REASON="no verdict"
}

# bench_setup REQUESTS "$@": the options of a server benchmark (--fast-tcp,
# --requests N with REQUESTS by default, --tcpclt PATH) into COMPAT_RUN_FLAGS,
# N and TCPCLT, and a private WORK directory removed at exit. Any other
# argument prints the script's opening comment.
bench_setup() {
  N=$1
  shift
  TCPCLT=$TOP/build/x86_64/tools/tcpclt
  local fast=0
  while [ $# -gt 0 ]; do
    case $1 in
      --fast-tcp) fast=1 ;;
      --requests) N=$2; shift ;;
      --tcpclt) TCPCLT=$2; shift ;;
      *) sed -n '2,/^set /{/^#/s/^# \{0,1\}//p}' "$0" >&2; exit 2 ;;
    esac
    shift
  done
  [ $fast -eq 1 ] && COMPAT_RUN_FLAGS=$(fast_tcp_flag "$TCPCLT")
  STEP_TIMEOUT=120
  WORK=$(mktemp -d /tmp/tcpclt-bench.XXXXXX)
  trap 'rm -rf "$WORK"' EXIT
}

# bench_compare TITLE FUNC NAME...: runs FUNC without the stack, then
# through it twice: FUNC's client through it too, and on the kernel (FUNC
# is given -k for its client). FUNC passes with one figure per NAME; a line
# per NAME and run prints the kernel's figure, the stack's and the ratio.
# The status is 1 when a run failed.
bench_compare() {
  local title=$1 func=$2 status=0 side what opt i
  shift 2
  local names=("$@") kernel stack
  run_side "$WORK/kernel" 1 "$func"
  [ "$VERDICT" = PASS ] || { echo "$(basename "$0"): the kernel's run failed: $REASON" >&2; return 1; }
  read -ra kernel <<< "$REASON"
  printf '%-44s %14s %14s %8s\n' "$title" kernel "through stack" stack/kernel
  for side in both server; do
    what="both through the stack" opt=
    [ $side = server ] && what="only the server through it" opt=-k
    # Rows of the fast TCP mode are told apart from the others'.
    case " ${COMPAT_RUN_FLAGS:-} " in *" --fast-tcp "*) what="fast TCP, $what" ;; esac
    run_side "$WORK/$side" 0 "$func" $opt
    read -ra stack <<< "$REASON"
    for i in "${!names[@]}"; do
      if [ "$VERDICT" = PASS ]; then
        printf '%-44s %14.0f %14.0f %8.2f\n' "${names[$i]}, $what" "${kernel[$i]}" "${stack[$i]}" \
          "$(awk "BEGIN { print ${stack[$i]} / ${kernel[$i]} }")"
      else
        printf '%-44s %14.0f %14s %8s\n' "${names[$i]}, $what" "${kernel[$i]}" FAIL -
      fi
    done
    [ "$VERDICT" = PASS ] || { echo "  through the stack: $REASON"; status=1; }
  done
  return $status
}
