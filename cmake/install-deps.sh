#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, only
# when one of them is missing. With --compat: the unchanged programs of
# `make compat` and the server benchmarks instead; with --fuzz: clang and
# its libFuzzer and sanitizer runtimes, for `make fuzz`.
set -euo pipefail
pkgs=(cmake make g++ g++-multilib googletest libgtest-dev libgmock-dev libbenchmark-dev
      strace curl python3 procps
      libcli11-dev nlohmann-json3-dev debhelper dpkg-dev)
if [ "${1:-}" = --fuzz ]; then
  pkgs=(clang libclang-rt-dev)
fi
if [ "${1:-}" = --compat ]; then
  pkgs=(python3 nodejs nginx-light apache2-utils curl openssh-server openssh-client
        redis-server redis-tools socat netcat-openbsd)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
# nginx, sshd and redis are only run by the tests, each on a port of its
# own: their packages must not start them as services.
policy=/usr/sbin/policy-rc.d
if [ "${1:-}" = --compat ] && [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
