#!/bin/sh
# Starts and stops the Wine server of a test run: the CTest fixture "wine"
# (see cross_build.cmake).
#   wineserver.sh start WINE-RUN [--arch=...]
#   wineserver.sh stop
# Its output, and that of Wine's helper processes, goes to /dev/null so that
# no test's output stays open behind it. Start fails with a message when the
# prefix is missing, and exits 77 (skipped) when the build's programs cannot
# run on this machine at all.
set -eu
: "${WINEPREFIX:?set WINEPREFIX to the test run's Wine prefix (see docs/windows.md)}"
export WINEPREFIX
case "$1" in
start)
    shift
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "wineserver.sh: no Wine prefix in $WINEPREFIX: make it with scripts/wine-prefix (see docs/windows.md)" >&2
        exit 1
    fi
    wineserver -p >/dev/null 2>&1 </dev/null
    # Wine's helper processes (services, the desktop) start with the first
    # program; start them here, detached from the tests' output. wine-run
    # says itself why a program cannot run.
    status=0
    "$@" cmd.exe /c exit >/dev/null 2>/dev/null </dev/null || status=$?
    if [ "$status" -eq 77 ]; then
        "$@" cmd.exe /c exit </dev/null >/dev/null || true
        exit 77
    fi
    exit "$status"
    ;;
stop)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    wineserver -w >/dev/null 2>&1 </dev/null || true
    ;;
esac
