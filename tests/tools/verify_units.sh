#!/bin/sh
# Checks the systemd units as `cmake --install` puts them, with the paths
# filled in at configure time:
#   verify    `systemd-analyze verify` finds nothing to say about them, with
#             the installed tree seen at its own prefix (a private bind mount,
#             so the check needs root or a user namespace)
#   security  `systemd-analyze security --offline=true` rates each 2.0 or less
# Each unit as installed (the board through its kernel driver's device, no
# capability) and with the port I/O drop-in DROPIN added, as systemd reads a
# drop-in: its settings after the unit's own.
# Exits 77 (skipped) where systemd-analyze is missing or cannot work here.
#   verify_units.sh verify|security BUILD_DIR PREFIX DROPIN
set -eu
mode=$1 build=$2 prefix=$3 dropin=$4
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/root cmake --install "$build" --component Tools >/dev/null
set -- "$work/root$prefix"/lib/systemd/system/*.service
[ -e "$1" ] || { echo "no units installed"; exit 1; }
mkdir "$work/units"
for unit in "$@"; do
    name=$(basename "$unit" .service)
    cp "$unit" "$work/units/$name.service"
    cat "$unit" "$dropin" >"$work/units/$name-port-io.service"
done
set -- "$work/units"/*.service

status=0
if [ "$mode" = security ]; then
    for unit in "$@"; do
        name=$(basename "$unit")
        systemd-analyze security --offline=true --no-pager "$unit" >"$work/$name.log" 2>&1 || true
        level=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/$name.log")
        if [ -z "$level" ] || ! awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }'; then
            echo "$name: exposure ${level:-unknown}, more than 2.0:"
            grep '✗' "$work/$name.log" || cat "$work/$name.log"
            status=1
        else
            echo "$name: exposure $level"
        fi
    done
    exit $status
fi

printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' > "$work/probe.service"
if ! systemd-analyze verify --man=no "$work/probe.service" >"$work/probe.log" 2>&1 || [ -s "$work/probe.log" ]; then
    echo "systemd-analyze verify does not work here: skipped"
    cat "$work/probe.log"
    exit 77
fi
# The units name programs by their installed paths: show the installed tree
# there, in a mount namespace of this check's own.
if [ "$(id -u)" -eq 0 ]; then ns="unshare --mount --propagation private"; else ns="unshare --map-root-user --mount"; fi
if ! $ns true 2>/dev/null || [ ! -d "$prefix" ]; then
    echo "no private mount namespace here (or no $prefix): skipped"
    exit 77
fi
for unit in "$@"; do
    name=$(basename "$unit")
    cp "$unit" "$work/$name"
    # Programs under the prefix named inside a command line (sh -c '...'),
    # which systemd does not look at.
    for program in $(grep '^Exec' "$unit" | grep -o "$prefix/[^ '\"]*" | sort -u); do
        [ -x "$work/root$program" ] || { echo "$name: $program is not installed"; status=1; }
    done
    # Unknown keys and bad values are only warnings to systemd: any word
    # about the unit counts as a failure here.
    if ! $ns sh -c 'mount --bind "$1" "$2" && exec systemd-analyze verify --man=no "$3"' sh \
            "$work/root$prefix" "$prefix" "$work/$name" >"$work/$name.log" 2>&1 || [ -s "$work/$name.log" ]; then
        echo "$name:"
        cat "$work/$name.log"
        status=1
    else
        echo "$name: ok"
    fi
done
exit $status
