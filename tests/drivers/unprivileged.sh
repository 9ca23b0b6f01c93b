#!/usr/bin/env bash
# Runs the hardware driver's probe with every privilege dropped: as user
# nobody, no capabilities (none permitted, inheritable or in the bounding
# set), no way to regain any. The probe itself refuses to run otherwise.
#   unprivileged.sh PROBE HW_DRIVER_DIR
set -euo pipefail
probe=$1 driver_dir=$2
if [ "$(id -u)" = 0 ]; then
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs \
        env LD_LIBRARY_PATH="$driver_dir" "$probe" "$driver_dir/libWinIo32.so"
fi
# Not root: nothing to drop but what the probe checks for itself.
exec env LD_LIBRARY_PATH="$driver_dir" "$probe" "$driver_dir/libWinIo32.so"
