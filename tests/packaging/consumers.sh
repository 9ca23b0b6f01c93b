#!/usr/bin/env bash
# Builds a C program (pkg-config kestrun-io) and a C++ program
# (find_package(Kestrun_IO)) against an installed Kestrun_IO and runs both on
# a simulated board of their own.
#   consumers.sh KESTRUN_SIM [PREFIX]
# PREFIX: the installed tree (default: the system's own folders).
set -euo pipefail
sim=$1 prefix=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
unset LD_LIBRARY_PATH
export KESTRUN_SIM_STATE=$work/board.state KESTRUN_IO_LOCK=$work/board.lock

if [ -n "$prefix" ]; then
    pcdir=$(dirname "$(find "$prefix" -name kestrun-io.pc -print -quit)")
    [ -d "$pcdir" ] || fail "no kestrun-io.pc under $prefix"
    export PKG_CONFIG_PATH=$pcdir CMAKE_PREFIX_PATH=$prefix
fi
libdir=$(pkg-config --variable=libdir kestrun-io)
[ -z "$prefix" ] || [ "$(realpath "$libdir")" = "$(realpath -m "$pcdir/..")" ] || fail "kestrun-io.pc names $libdir"

# shellcheck disable=SC2046 # pkg-config's words are the compiler's arguments
cc -Wall -Werror -o "$work/consumer-c" "$here/consumer/consumer.c" \
    $(pkg-config --cflags --libs kestrun-io) -Wl,-rpath,"$libdir"
cmake -S "$here/consumer" -B "$work/cpp" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cpp" >/dev/null

# Both use the installed library, not one from a build tree.
for program in "$work/consumer-c" "$work/cpp/consumer-cpp"; do
    used=$(ldd "$program" | awk '$1 == "libKestrun_IO.so.1" { print $3 }')
    [ "$(realpath "$used")" = "$(realpath "$libdir/libKestrun_IO.so.1")" ] ||
        fail "$(basename "$program") loads '$used', not the installed library in $libdir"
done

"$sim" set gpi1=high ignition=off
out=$("$sim" run "$work/consumer-c")
[ "$out" = "c: GPIO_SetGPO_2(1)=1 GPIO_ReadGPI_1()=1" ] || fail "C program: $out"
out=$("$sim" run "$work/cpp/consumer-cpp")
[ "$out" = "cpp: GPIO_SetGPO_3(1)=1 LED_Control_GetIgnition()=0" ] || fail "C++ program: $out"
outputs=$("$sim" status --json | python3 -c 'import json,sys; o=json.load(sys.stdin)["outputs"]; print(o["gpo2"], o["gpo3"])')
[ "$outputs" = "high high" ] || fail "the board's GPO2 GPO3 are $outputs"
echo "consumers: ok"
