#!/usr/bin/env bash
# A program of the 21 functions whose library cannot start: the reason goes
# to the system log once per process, however many calls fail, as
# LOG_USER|LOG_WARNING, and the library leaves the program's own openlog()
# settings alone (it calls no openlog or closelog). A library that starts
# logs nothing. The system log is a recorder preloaded into the program.
#   check.sh RECORDER SIM_CALL NO_DRIVER_DIR SIM_DRIVER_DIR
set -euo pipefail
recorder=$1 call=$2 no_driver=$3 sim_driver=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# LOG_USER|LOG_WARNING
readonly PRIORITY=$((8 | 4))

# run DRIVER_DIR CALLS...: sim_call with the recorder; its stderr in $work/err.
run() {
    local dir=$1
    shift
    env LD_PRELOAD="$recorder" SYSLOG_RECORD="$work/log" LD_LIBRARY_PATH="$dir" \
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
        KESTRUN_SIM_STATE="$work/board.state" KESTRUN_IO_LOCK="$work/lock" \
        "$call" "$@" >/dev/null 2>"$work/err"
}

# Each way in fails: Library_Initial, twice, a setting and a reading
# function's guard. One line, with the reason the program was told.
run "$no_driver" Library_Initial Library_Initial GPIO_SetGPO_1 1 GPIO_ReadGPI_1 LED_Control_GetIgnition
[ "$(grep -c 'failed: ' "$work/err")" -eq 5 ] || fail "not every call failed: $(cat "$work/err")"
reason=$(sed -n '1s/^sim_call: Library_Initial failed: //p' "$work/err")
[ -n "$reason" ] || fail "no reason told: $(cat "$work/err")"
expected="syslog $PRIORITY Kestrun_IO: the library could not start: $reason"
[ "$(cat "$work/log")" = "$expected" ] || fail "logged, for five failed calls:
$(cat "$work/log")
expected one line:
$expected"

# A guard alone fails first, in another process: that process logs its own.
run "$no_driver" GPIO_ReadGPI_2
[ "$(wc -l <"$work/log")" -eq 2 ] && [ "$(tail -n 1 "$work/log")" = "$expected" ] ||
    fail "a second process logged: $(tail -n +2 "$work/log")"

# A library that starts logs nothing.
rm "$work/log"
run "$sim_driver" Library_Initial GPIO_SetGPO_1 1 GPIO_ReadGPI_1
[ ! -s "$work/log" ] || fail "a library that started logged: $(cat "$work/log")"
echo "one line per process, with the reason"
