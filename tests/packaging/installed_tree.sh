#!/usr/bin/env bash
# `cmake --install` into a folder of its own: no port driver unless asked for
# (--component Driver), and programs of other projects build against the
# installed tree and run on the simulated board.
#   installed_tree.sh BUILD_DIR KESTRUN_SIM LIBDIR HAS_DRIVER(0|1)
set -euo pipefail
build=$1 sim=$2 libdir=$3 has_driver=$4
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -e "$prefix/$libdir/libKestrun_IO.so.1" ] || fail "no libKestrun_IO.so.1 in $libdir"
[ ! -e "$prefix/$libdir/libWinIo32.so" ] || fail "a plain install put the port driver next to the library"
if [ "$has_driver" = 1 ]; then
    d=$(mktemp -d)
    cmake --install "$build" --prefix "$d" --component Driver >/dev/null
    found=$(cd "$d" && find . -type f)
    rm -rf "$d"
    [ "$found" = "./$libdir/libWinIo32.so" ] || fail "--component Driver installed: $found"
fi
"$here/consumers.sh" "$sim" "$prefix"
