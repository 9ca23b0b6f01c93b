# Helpers of the cases that run in the guest (busybox sh, POSIX).
DBG=/sys/kernel/debug/kestrun-board
PDEV=/sys/devices/platform/kestrun-board
NODE=/dev/kestrun-board
KB=/opt/kestrun
MODULE=/modules/kestrun-board.ko
# util-linux's, not busybox's applets of the same name (busybox's shell may
# prefer its own applets to the PATH).
SETPRIV=/usr/bin/setpriv
RFKILL=/usr/bin/rfkill

# run_case NAME FUNCTION [ARG...]: runs the case in a subshell that stops at
# its first failing command, and prints its result line.
run_case() {
    name=$1
    shift
    read -r start _ </proc/uptime
    (
        set -e
        "$@"
    ) >/tmp/case.log 2>&1
    rc=$?
    read -r end _ </proc/uptime
    took="(${start%.*}-${end%.*} s)"
    if [ $rc -eq 0 ]; then
        echo "KTEST $name PASS $took"
    else
        echo "KTEST $name FAIL $took $(tail -n 4 /tmp/case.log | tr '\n' '|')"
    fi
}

# skip_case NAME REASON
skip_case() {
    echo "KTEST $1 SKIP $2"
}

# expect WHAT GOT WANT
expect() {
    [ "$2" = "$3" ] && return 0
    echo "$1: got '$2', want '$3'"
    return 1
}

# fails CMD...: the command must fail
fails() {
    if "$@" >/dev/null 2>&1; then
        echo "$*: succeeded, should have failed"
        return 1
    fi
}

# reg 0xee4: the simulated register as the driver holds it (no side
# effects); setreg 0xee4 0xa5 sets it, inputs included. Under lockdown,
# where debugfs is closed to writers, both go through the device node as
# root: a write there leaves the inputs as they are, and a read of 0xEE5
# restarts the watchdog's count.
reg() {
    if [ -n "${LOCKED_DOWN:-}" ]; then $KB/kb_raw read "$1"; else cat "$DBG/$1"; fi
}
setreg() {
    if [ -n "${LOCKED_DOWN:-}" ]; then $KB/kb_raw write "$1" "$2"; else echo "$2" >"$DBG/$1"; fi
}

# Loads the module and gives its node the group and mode of the udev rule.
kb_load() {
    insmod "$MODULE" "$@" || return 1
    [ -e "$NODE" ] || return 0
    read -r group mode </tests/node-mode
    gid=$(awk -F: -v g="$group" '$1 == g {print $3}' /etc/group)
    chgrp "$gid" "$NODE" && chmod "$mode" "$NODE"
}
kb_unload() { rmmod kestrun_board; }

gpio_chip() { gpiodetect | sed -n 's/^\(gpiochip[0-9]*\) \[kestrun-board\] (9 lines)$/\1/p'; }

# as_member CMD...: as a member of kestrun-io with no capability; as_other:
# as a user outside it.
as_member() { $SETPRIV --reuid=1001 --regid=1001 --groups=990 --inh-caps=-all "$@"; }
as_other() { $SETPRIV --reuid=1002 --regid=1002 --clear-groups --inh-caps=-all "$@"; }

# wait_for FILE PATTERN: until the file shows the pattern (a bounded poll)
wait_for() {
    i=0
    until grep -Eq "$2" "$1"; do
        i=$((i + 1))
        if [ $i -gt 1200 ]; then
            cat "$1"
            echo "never saw '$2' in $1"
            return 1
        fi
        sleep 0.05
    done
}
