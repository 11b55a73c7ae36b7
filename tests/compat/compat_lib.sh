# Shared by the compatibility rows and the benchmarks of unchanged servers:
# free ports, whether a port is bound, and the servers' configurations.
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
# server that takes one connection would take the probe's.
bound() {
  local hex
  hex=$(printf '%04X' "$2")
  awk -v port="$hex" -v tcp="${1%6}" '
    NR > 1 { split($2, a, ":"); if (a[2] == port && (tcp != "tcp" || $4 == "0A")) found = 1 }
    END { exit !found }' "/proc/net/$1"
}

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
