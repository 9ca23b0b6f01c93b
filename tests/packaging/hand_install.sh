#!/usr/bin/env bash
# A hand install as docs/hardware.md "By hand" has it: `cmake --install` as
# root into the running system (prefix /usr/local), then a program of the 21
# functions run at once as root and as a member of the group kestrun-io.
# The running system is a private mount namespace's: an empty /run, a copy
# of /etc and an empty /usr/local, so nothing reaches the real machine.
# Before it, installs with --prefix DIR and with DESTDIR must leave /etc,
# /run and /usr/local as they were.
#
# The board is the simulated one, through its driver built to name no lock
# of its own (as the real driver names none): so the library takes the
# machine's lock, /run/kestrun-io/lock, as it does on the board.
#
# Root only (skipped otherwise, and where mount namespaces are refused).
#   hand_install.sh BUILD_DIR DRIVER_WITHOUT_LOCK_DIR CMAKE
set -euo pipefail
build=$(realpath "$1") driver_dir=$(realpath "$2") cmake=$3
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
for tool in unshare setpriv useradd systemd-sysusers systemd-tmpfiles pkg-config cc; do
    command -v $tool >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
if [ "${KESTRUN_HAND_INSTALL_NAMESPACE:-}" != 1 ]; then
    unshare -m --propagation private true 2>/dev/null || { echo "no mount namespace allowed: skipped"; exit 77; }
    exec env KESTRUN_HAND_INSTALL_NAMESPACE=1 unshare -m --propagation private "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
# Never mount over the machine's own folders.
[ "$(readlink /proc/self/ns/mnt)" != "$(readlink /proc/1/ns/mnt)" ] || fail "not in a mount namespace of its own"

work=$(mktemp -d)
trap 'umount -l /etc /run /usr/local 2>/dev/null; rm -rf "$work"' EXIT
chmod 0755 "$work"
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /usr/local
unset KESTRUN_IO_LOCK KESTRUN_SIM_STATE LD_LIBRARY_PATH DESTDIR

# What an install may change of the running system, as a listing.
system_listing() { find /etc /run /usr/local -xdev -newer "$work/stamp" -print 2>/dev/null | sort; }

# --prefix DIR and DESTDIR: everything inside, nothing outside.
touch "$work/stamp"
sleep 1 # find -newer compares whole seconds on some file systems
"$cmake" --install "$build" --prefix "$work/prefix" >"$work/prefix.log" 2>&1 ||
    { cat "$work/prefix.log"; fail "cmake --install --prefix"; }
grep -v "^$work/prefix/" "$build/install_manifest.txt" | sed 's/^/  /' >"$work/outside" || true
[ ! -s "$work/outside" ] || fail "--prefix $work/prefix installed outside it: $(cat "$work/outside")"
# The manifest of a DESTDIR install names the files without DESTDIR.
DESTDIR="$work/dest" "$cmake" --install "$build" >"$work/dest.log" 2>&1 ||
    { cat "$work/dest.log"; fail "DESTDIR= cmake --install"; }
while read -r file; do
    [ -e "$work/dest$file" ] || fail "DESTDIR=$work/dest: $file installed elsewhere"
done <"$build/install_manifest.txt"
[ -z "$(system_listing)" ] || fail "--prefix or DESTDIR installs changed the system: $(system_listing)"
[ -e "$work/dest/usr/local/etc/kestrun-mqtt/kestrun-mqtt.conf" ] || [ ! -e "$build/mqtt/kestrun-mqtt" ] ||
    fail "DESTDIR install: no $work/dest/usr/local/etc/kestrun-mqtt/kestrun-mqtt.conf"

# The hand install, as the docs have it.
"$cmake" --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
ldconfig
getent group kestrun-io >/dev/null || fail "the install made no group kestrun-io"
folder=$(stat -c '%a %U %G' /run/kestrun-io 2>/dev/null) || fail "the install made no /run/kestrun-io"
[ "$folder" = "2770 root kestrun-io" ] || fail "/run/kestrun-io is $folder, not 2770 root kestrun-io"
[ -e /etc/polkit-1/rules.d/kestrun-io-poweroff.rules ] || fail "the polkit rule is not where polkitd reads it"
[ -z "$(ls /usr/local/share/polkit-1 2>/dev/null)" ] || fail "a polkit rule in /usr/local/share, which polkitd never reads"
# Every file of ours a unit names is installed; the MQTT broker's credentials
# are the administrator's to write.
for unit in /usr/local/lib/systemd/system/*.service; do
    for path in $(grep -o '/usr/local/[^ :]*' "$unit" | grep -v '/credentials$' | sort -u); do
        [ -e "$path" ] || fail "$(basename "$unit") names $path, which the install did not make"
    done
done

# A program of the 21 functions, built as the README has it.
cat >"$work/app.c" <<'EOF'
#include <Kestrun_IO.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    static int (*const SET_OUTPUT[])(int) = {GPIO_SetGPO_1, GPIO_SetGPO_2, GPIO_SetGPO_3, GPIO_SetGPO_4};
    const int output = argc > 1 ? atoi(argv[1]) : 1;
    const int initial = Library_Initial();
    printf("Library_Initial=%d\n", initial);
    if (initial == 1 && output >= 1 && output <= 4)
        SET_OUTPUT[output - 1](1);
    Library_Release();
    return initial == 1 ? 0 : 1;
}
EOF
# shellcheck disable=SC2046
cc "$work/app.c" $(pkg-config --cflags --libs kestrun-io) -o "$work/my-board-app"

sim=/usr/local/bin/kestrun-sim
mkdir "$work/driver"
cp "$driver_dir/libWinIo32.so" "$work/driver/"
state=$work/board.state
"$sim" reset --state "$state" >/dev/null
chgrp kestrun-io "$state"
chmod 0660 "$state"
useradd --no-create-home --no-log-init --shell /usr/sbin/nologin --groups kestrun-io kestrun-test

# run_app WHO OUTPUT: the program as root or the group's member, GPOn high.
run_app() {
    local who=$1 output=$2 as=()
    [ "$who" = root ] || as=(setpriv --reuid="$who" --regid="$who" --init-groups)
    env LD_LIBRARY_PATH="$work/driver" KESTRUN_SIM_STATE="$state" "${as[@]}" "$work/my-board-app" "$output" \
        >"$work/app.out" 2>&1 || fail "as $who: $(cat "$work/app.out")"
    grep -qx 'Library_Initial=1' "$work/app.out" || fail "as $who: $(cat "$work/app.out")"
    "$sim" status --state "$state" | grep -Eq "^gpo$output +high$" ||
        fail "as $who: GPO$output was set but the board shows $("$sim" status --state "$state" | grep "^gpo$output")"
}
run_app root 1
run_app kestrun-test 2
[ -f /run/kestrun-io/lock ] || fail "the programs took no lock in /run/kestrun-io"

# Where no tmpfiles entry ran (a system without systemd, or the folder gone):
# root's program makes the folder as the entry does, the member then uses it.
rm -rf /run/kestrun-io
run_app root 3
folder=$(stat -c '%a %U %G' /run/kestrun-io 2>/dev/null) || fail "root's program made no /run/kestrun-io"
[ "$folder" = "2770 root kestrun-io" ] || fail "root's program made /run/kestrun-io $folder, not 2770 root kestrun-io"
run_app kestrun-test 4

# Root's programs starting together all find or make the folder, whichever
# makes it first, and leave nothing of their own attempts behind. They only
# start the library (output 0), which opens the lock but never waits for it.
rm -rf /run/kestrun-io
pids=()
for i in 1 2 3 4 5 6; do
    env LD_LIBRARY_PATH="$work/driver" KESTRUN_SIM_STATE="$state" "$work/my-board-app" 0 >"$work/together.$i" 2>&1 &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || fail "a program started together with others: $(cat "$work/together.$((i + 1))")"
done
[ "$(stat -c '%a %U %G' /run/kestrun-io)" = "2770 root kestrun-io" ] || fail "made together: $(stat -c '%a %U %G' /run/kestrun-io)"
[ -z "$(find /run -maxdepth 1 -name 'kestrun-io.new.*')" ] || fail "left behind: $(find /run -maxdepth 1 -name 'kestrun-io.new.*')"
echo "hand install: root and a member of kestrun-io drive the board"
