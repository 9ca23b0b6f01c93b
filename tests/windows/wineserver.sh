#!/bin/sh
# Starts and stops the Wine server of a test run: the CTest fixture "wine"
# (see cross_build.cmake). Its output, and that of Wine's helper processes,
# goes to /dev/null so that no test's output stays open behind it.
set -eu
: "${WINEPREFIX:?set WINEPREFIX to the test run's Wine prefix}"
export WINEPREFIX
case "$1" in
start)
    wineserver -p >/dev/null 2>&1 </dev/null
    # Wine's helper processes (services, the desktop) start with the first
    # program; start them here, detached from the tests' output.
    "$2" cmd.exe /c exit >/dev/null 2>&1 </dev/null
    ;;
stop)
    wineserver -k >/dev/null 2>&1 </dev/null || true
    wineserver -w >/dev/null 2>&1 </dev/null || true
    ;;
esac
