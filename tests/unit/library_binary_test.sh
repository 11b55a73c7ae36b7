#!/usr/bin/env bash
# Checks the built libtcp_clt.so: its dynamic symbols are exactly the export
# list, it needs nothing but the C library, and it has no static
# initialisers.
set -euo pipefail
lib=$1
list=$2
fail=0

want=$(grep -v '^\s*$' "$list" | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
if [ "$want" != "$have" ]; then
  echo "exported symbols differ from the export list (< missing, > extra):"
  diff <(echo "$want") <(echo "$have") || true
  fail=1
fi

needed=$(readelf -d "$lib" | awk '/NEEDED/ {print $5}' | tr -d '[]' | sort | tr '\n' ' ')
for n in $needed; do
  case $n in
    libc.so.6|ld-linux*.so.*|libpthread.so.0|libdl.so.2) ;;
    *) echo "unexpected run-time dependency: $n"; fail=1 ;;
  esac
done

if nm "$lib" 2>/dev/null | grep -qE '_GLOBAL__sub_I_|__cxa_(guard|pure|throw|begin|atexit)|_Znw|_Znam|_ZdlPv|_ZdaPv|__gxx_personality'; then
  echo "the library carries C++ runtime references or static initialisers:"
  nm "$lib" | grep -E '_GLOBAL__sub_I_|__cxa_(guard|pure|throw|begin|atexit)|_Znw|_Znam|_ZdlPv|_ZdaPv|__gxx_personality' | head
  fail=1
fi

if [ $fail -eq 0 ]; then echo "library binary: $(echo "$want" | wc -l) exports, needs: $needed"; fi
exit $fail
