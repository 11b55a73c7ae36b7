#!/usr/bin/env bash
# The Debian packages, unpacked into a scratch root (dpkg-deb -x: nothing is
# installed on the system): what each holds, and unchanged programs through
# the unpacked stack alone: python3's http.server and curl, both through it,
# with the unpacked tcpclt, stackd and libraries and nothing of the build.
# usage: deb_test.sh DEB_DIR
set -uo pipefail
debs=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/tcpclt-deb-test.XXXXXX)
root=$work/root
dir=$work/mts
server_pid=
failures=0
checks=0
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [ -x "$root/usr/bin/tcpclt" ] && "$root/usr/bin/tcpclt" stop --dir "$dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  checks=$((checks + 1))
  if "$@" >/dev/null 2>&1; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# Each package holds its part of the tree.
declare -A holds=(
  [libtcp-clt]="usr/lib/x86_64-linux-gnu/libtcp_clt.so usr/share/man/man7/libtcp_clt.7.gz"
  [lib32tcp-clt]="usr/lib32/libtcp_clt.so"
  [stackd]="usr/sbin/stackd usr/lib/systemd/system/stackd.service usr/lib/systemd/user/stackd.service usr/share/man/man8/stackd.8.gz"
  [tcpclt]="usr/bin/tcpclt usr/lib/tcpclt/preload/lib/x86_64-linux-gnu/libtcp_clt.so usr/lib/tcpclt/preload/lib32/libtcp_clt.so usr/share/man/man1/tcpclt.1.gz"
)
mkdir -p "$root"
for pkg in "${!holds[@]}"; do
  deb=$(ls "$debs/${pkg}_"*.deb 2>/dev/null | head -1)
  check "package $pkg was built" test -f "$deb"
  [ -f "$deb" ] || continue
  dpkg-deb -x "$deb" "$root"
  for f in ${holds[$pkg]}; do
    check "$pkg holds /$f" sh -c "dpkg-deb -c '$deb' | grep -q ' \./$f\( \|$\)'"
  done
done
check "the x86_64 library is a 64-bit object" sh -c "file -L '$root/usr/lib/x86_64-linux-gnu/libtcp_clt.so' | grep -q '64-bit'"
check "the i386 library is a 32-bit object" sh -c "file -L '$root/usr/lib32/libtcp_clt.so' | grep -q '32-bit'"
check "the preload links resolve inside the root" test "$(readlink -f "$root/usr/lib/tcpclt/preload/lib32/libtcp_clt.so")" = "$root/usr/lib32/libtcp_clt.so"
check "the tcpclt package needs the library and stackd" sh -c "dpkg-deb -f '$debs'/tcpclt_*.deb Depends | grep -q 'libtcp-clt (= .*stackd (= '"
check "the units start the packaged stackd" grep -q '^ExecStart=/usr/sbin/stackd --foreground' "$root/usr/lib/systemd/user/stackd.service"
# systemd's own reading of the units: an unknown key or a bad value is
# reported on its output. Without a systemd tree in the scratch root, each
# unit is read from a copy that starts the unpacked stackd.
if command -v systemd-analyze >/dev/null; then
  for unit in system user; do
    sed "s|/usr/sbin/stackd|$root/usr/sbin/stackd|" "$root/usr/lib/systemd/$unit/stackd.service" > "$work/stackd.service"
    check "systemd reads the $unit unit without a complaint" \
      sh -c "out=\$(systemd-analyze verify --man=no '$work/stackd.service' 2>&1) && test -z \"\$out\""
  done
fi
check "stackd --help is its manual page's" sh -c "'$root/usr/sbin/stackd' --help | grep -q '^usage: stackd \[--dir DIR\]'"
check "the manual pages render" sh -c "MANWIDTH=80 man -l '$root/usr/share/man/man8/stackd.8.gz' | grep -q 'SIGHUP' && man -l '$root/usr/share/man/man1/tcpclt.1.gz' | grep -q 'tcpclt stop' && man -l '$root/usr/share/man/man7/libtcp_clt.7.gz' | grep -q PTCPAUTO"

# python3's http.server and curl through the unpacked stack.
tcpclt=$root/usr/bin/tcpclt
mkdir -p "$work/www"
head -c $((1 << 20)) /dev/urandom > "$work/www/payload.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$tcpclt" run --dir "$dir" -- python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "Serving HTTP" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
check "tcpclt said where the stackd it started is" grep -q "^tcpclt: started stackd (pid [0-9]*) for $dir; its log is $dir/stackd.log" "$work/server.log"
stackd_pid=$(cat "$dir/stackd.pid" 2>/dev/null)
check "the stackd that runs is the unpacked one" sh -c "tr '\\0' ' ' < /proc/$stackd_pid/cmdline | grep -q '^$root/usr/sbin/stackd '"
server=$(pgrep -f "http.server --bind 127.0.0.1 --directory $work/www" | head -1)
check "the server has the unpacked library mapped" grep -q "$root/usr/lib/x86_64-linux-gnu/libtcp_clt.so" "/proc/$server/maps"
check "curl downloads the file through the unpacked stack" \
  timeout 60 "$tcpclt" run --dir "$dir" -- curl -sS -o "$work/got.bin" "http://127.0.0.1:$port/payload.bin"
check "the bytes are the file's" cmp "$work/got.bin" "$work/www/payload.bin"
check "tcpclt status shows the server's listening socket" sh -c "'$tcpclt' status --dir '$dir' | grep -q 'LISTEN .* 127.0.0.1:$port .*python3(pid=$server,'"
check "tcpclt stats shows the server's counters" sh -c "'$tcpclt' stats --dir '$dir' $server | grep -q '^listen_stack  *1$'"
check "stackd saw both programs register" sh -c "grep -c 'registered as' '$dir/stackd.log' | grep -qv '^[01]$'"
kill "$server_pid" 2>/dev/null
wait "$server_pid" 2>/dev/null
server_pid=
check "tcpclt stop stops it" "$tcpclt" stop --dir "$dir"
# An ended stackd may wait for a slow init to reap it: a zombie counts as gone.
check "the stackd is gone" sh -c "! grep -q '^[^)]*) [^Z]' /proc/$stackd_pid/stat"
check "its socket and pid file are gone" sh -c "! test -e '$dir/hub' && ! test -e '$dir/stackd.pid'"

echo "deb_test: $((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
