#!/usr/bin/env bash
# Runs the hardware driver's probe with every privilege dropped: as user
# nobody, no capabilities (none permitted, inheritable or in the bounding
# set), no way to regain any. The probe itself refuses to run otherwise.
# The probe, the library and the driver are copied to a folder nobody can
# reach first: the build tree may sit in one it cannot (e.g. under /root).
#   unprivileged.sh PROBE LIBRARY_SONAME_FILE HW_DRIVER_DIR
set -euo pipefail
probe=$1 library=$2 driver_dir=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
cp "$probe" "$tmp/probe"
cp -L "$library" "$tmp/$(basename "$library")"
mkdir "$tmp/driver"
cp "$driver_dir/libWinIo32.so" "$tmp/driver/libWinIo32.so"

run=(env LD_LIBRARY_PATH="$tmp:$tmp/driver" "$tmp/probe" "$tmp/driver/libWinIo32.so")
if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs "${run[@]}"
else
    # Not root: nothing to drop but what the probe checks for itself.
    "${run[@]}"
fi
