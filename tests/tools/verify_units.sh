#!/bin/sh
# Checks the example systemd units with `systemd-analyze verify`, with this
# build's kestrun-io in place of the installed one. Exits 77 (skipped) where
# systemd-analyze is missing or cannot verify even a trivial unit here.
#   verify_units.sh KESTRUN_IO UNITS_DIR
set -eu
tool=$1
units=$2
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' > "$work/probe.service"
if ! systemd-analyze verify --man=no "$work/probe.service" >"$work/probe.log" 2>&1 || [ -s "$work/probe.log" ]; then
    echo "systemd-analyze verify does not work here: skipped"
    cat "$work/probe.log"
    exit 77
fi

status=0
for unit in "$units"/*.service; do
    name=$(basename "$unit")
    sed "s#/usr/bin/kestrun-io#$tool#g" "$unit" > "$work/$name"
    # Unknown keys and bad values are only warnings to systemd: any word
    # about the unit counts as a failure here.
    if ! systemd-analyze verify --man=no "$work/$name" >"$work/$name.log" 2>&1 || [ -s "$work/$name.log" ]; then
        echo "$name:"
        cat "$work/$name.log"
        status=1
    else
        echo "$name: ok"
    fi
done
exit $status
