#!/usr/bin/env bash
# Unchanged programs preloaded with the library and PTCPAUTO unset behave
# exactly as without it: the same output and the same exit status.
#   passthrough_test.sh LIB64 LIB32 PROG64 PROG32
set -uo pipefail
lib64=$1 lib32=$2 prog64=$3 prog32=$4
unset PTCPAUTO
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'some text\nover two lines\n' > "$work/file"
fail=0

same() {  # same LIB -- COMMAND...: output and status with and without LIB
  local lib=$1; shift 2
  local a b sa sb
  a=$("$@" 2>&1); sa=$?
  b=$(LD_PRELOAD=$lib "$@" 2>&1); sb=$?
  if [ "$a" != "$b" ] || [ $sa -ne $sb ]; then
    echo "FAIL: $* differs with $lib preloaded"
    diff <(echo "$a") <(echo "$b") | head -20
    echo "status $sa vs $sb"
    fail=1
  else
    echo "ok: $*"
  fi
}

same "$lib64" -- ls -l /usr /etc/passwd
same "$lib64" -- cat "$work/file"
same "$lib64" -- sh -c 'echo a | tr a b; exit 3'
same "$lib64" -- python3 -c '
import os, socket, subprocess
a, b = socket.socketpair()
a.sendall(b"ping"); print(b.recv(10))
r, w = os.pipe(); os.write(w, b"pipe"); print(os.read(r, 10))
print(subprocess.run(["echo", "child"], capture_output=True).stdout)
print(len(open("/etc/passwd").read()) > 0)'
same "$lib64" -- "$prog64" "$work/file"
same "$lib32" -- "$prog32" "$work/file"
exit $fail
