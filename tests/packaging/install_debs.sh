#!/usr/bin/env bash
# The packages' life on this (disposable) machine, all but the port driver's
# and the kernel driver's (DKMS would build a module into this machine's
# /lib/modules): the previous release installed, the services enabled and the
# MQTT configuration edited as an administrator would, the upgrade to this
# release, checks of what is installed (kestrun-io --version, the services'
# user and the lock folder, the units, pkg-config, programs built against the
# installed library and the Python binding on the simulated board), then the
# removal and the purge, after which nothing of ours may be left. Everything
# is purged again also when a check fails. Root only; skipped where any of
# the packages is installed already (never touch someone's installation).
#   install_debs.sh WORK
# WORK holds current/ and previous/, as debs.sh leaves them.
set -euo pipefail
work=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
command -v apt-get >/dev/null || { echo "no apt-get: skipped"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# The packages to install: never the port driver nor the kernel driver, and
# no debug symbols.
debs_in() {
    find "$1" -maxdepth 1 -name '*.deb' ! -name 'kestrun-io-driver_*' ! -name 'kestrun-board-dkms_*' \
        ! -name '*-dbgsym_*' | sort
}
mapfile -t current < <(debs_in "$work/current")
mapfile -t previous < <(debs_in "$work/previous")
[ ${#current[@]} -gt 0 ] && [ ${#current[@]} -eq ${#previous[@]} ] ||
    fail "${#current[@]} packages in $work/current, ${#previous[@]} in $work/previous"
names=()
for f in "${current[@]}"; do names+=("$(dpkg-deb -f "$f" Package)"); done
for name in "${names[@]}" kestrun-io-driver kestrun-board-dkms; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then
        echo "$name is installed on this machine already: skipped"
        exit 77
    fi
done
user_existed=0
getent passwd kestrun-io >/dev/null && user_existed=1
# What is ours on this machine before: what the packages leave behind is
# what is there after the purge and was not before.
ours() {
    find /etc /usr /var/lib /run -xdev \( -iname '*kestrun*' -o -name 'libWinIo32*' \) -print 2>/dev/null | sort
}
ours >"$work/ours.before"

apt() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -o Dpkg::Options::=--force-confold \
        -y -q --no-install-recommends "$@" >>"$work/apt.log" 2>&1 || { tail -n 40 "$work/apt.log"; fail "apt-get $*"; }
}
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
cleanup() {
    local left=()
    for name in "${names[@]}"; do dpkg-query -W "$name" >/dev/null 2>&1 && left+=("$name"); done
    [ ${#left[@]} -eq 0 ] || dpkg --purge "${left[@]}" >/dev/null 2>&1 || true
    if [ $user_existed = 0 ]; then
        userdel kestrun-io 2>/dev/null || true
        groupdel kestrun-io 2>/dev/null || true
        rm -rf /run/kestrun-io
    fi
}
trap cleanup EXIT
# A time-out's SIGTERM ends the script through the clean-up too.
trap 'exit 1' TERM INT HUP
: >"$work/apt.log"

conf=/etc/kestrun-mqtt/kestrun-mqtt.conf
wants=/etc/systemd/system/multi-user.target.wants
units=(kestrun-watchdog.service kestrun-ignition-poweroff.service kestrun-mqtt.service)

# ---- The previous release, set up by its administrator
apt install "${previous[@]}"
grep -qx "$conf" <<<"$(dpkg-query -W -f='${Conffiles}\n' kestrun-mqtt | awk '{print $1}')" ||
    fail "$conf is not a conffile of kestrun-mqtt"
echo "host = broker.example" >>"$conf"
mkdir -p "$wants"
for unit in kestrun-watchdog.service kestrun-mqtt.service; do
    # What `systemctl enable` makes.
    ln -sf "/lib/systemd/system/$unit" "$wants/$unit"
done

# ---- The upgrade
apt install "${current[@]}"
hash -r
for f in "${current[@]}"; do
    name=$(dpkg-deb -f "$f" Package) version=$(dpkg-deb -f "$f" Version)
    [ "$(dpkg-query -W -f='${Version}' "$name")" = "$version" ] || fail "$name is not at $version after the upgrade"
done
grep -qx "host = broker.example" "$conf" || fail "the upgrade lost the administrator's $conf"
for unit in kestrun-watchdog.service kestrun-mqtt.service; do
    [ -L "$wants/$unit" ] || fail "the upgrade disabled $unit"
done

# ---- What is installed
# Nothing installed can reach the ports.
libdir=$(pkg-config --variable=libdir kestrun-io)
[ ! -e "$libdir/libWinIo32.so" ] || fail "a driver that touches ports came along"
installed kestrun-io-driver && fail "kestrun-io-driver installed"
installed kestrun-board-dkms && fail "kestrun-board-dkms installed"
# The system's folders, named as pkg-config leaves them out.
flags=$(pkg-config --cflags --libs kestrun-io | sed 's/ *$//')
[ "$flags" = "-lKestrun_IO" ] || fail "pkg-config --cflags --libs kestrun-io: $flags"
[ "$(pkg-config --variable=includedir kestrun-io)" = /usr/include ] || fail "kestrun-io.pc's includedir"

version=$(kestrun-io --version)
grep -q '1\.1\.0' <<<"$version" || fail "kestrun-io --version: $version"
getent passwd kestrun-io >/dev/null || fail "no user kestrun-io"
if command -v systemd-tmpfiles >/dev/null; then
    lock=$(stat -c '%a %U %G' /run/kestrun-io 2>&1) || true
    [ "$lock" = "2770 root kestrun-io" ] || fail "the lock folder /run/kestrun-io: $lock"
fi
for unit in "${units[@]}"; do
    file=/lib/systemd/system/$unit
    [ -f "$file" ] || fail "$unit not installed"
    grep -q '^User=kestrun-io$' "$file" || fail "$unit: not run as kestrun-io"
done
for unit in kestrun-watchdog.service kestrun-ignition-poweroff.service; do
    grep -q "$(command -v kestrun-io) " "/lib/systemd/system/$unit" || fail "$unit does not start the installed kestrun-io"
done
# The daemon's own default and the unit name the one installed file.
grep -q "^ExecStart=$(command -v kestrun-mqtt) --config $conf\$" /lib/systemd/system/kestrun-mqtt.service ||
    fail "kestrun-mqtt.service does not start kestrun-mqtt on $conf"
kestrun-mqtt --help | grep -qF "$conf" || fail "kestrun-mqtt's default configuration is not $conf"

"$here/consumers.sh" "$(command -v kestrun-sim)"

# The Python binding: one package for every architecture, found by Debian's
# python3 and loading the installed library by its SONAME, on the simulated
# board.
pydir=/usr/lib/python3/dist-packages/kestrun_io
[ -f "$pydir/__init__.py" ] && [ -f "$pydir/py.typed" ] || fail "kestrun_io is not in $pydir"
out=$(env -u PYTHONPATH -u KESTRUN_IO_LIBRARY kestrun-sim run --fresh -- /usr/bin/python3 -c '
import kestrun_io
board = kestrun_io.Board()
board.gpo[2] = True
print(kestrun_io.__file__, board.library_path, board.read_state().gpo2)') || fail "kestrun_io on the simulated board: $out"
[ "$out" = "$pydir/__init__.py libKestrun_IO.so.1 True" ] || fail "kestrun_io on the simulated board: $out"

# ---- Removal
# The MQTT bridge needs the services' user, not kestrun-io's services.
apt remove kestrun-io-tools
installed kestrun-mqtt || fail "removing kestrun-io-tools removed kestrun-mqtt"
[ ! -e /lib/systemd/system/kestrun-watchdog.service ] || fail "kestrun-watchdog.service left after removal"
apt remove "${names[@]}"
for name in "${names[@]}"; do installed "$name" && fail "$name still installed after removal"; done
[ -f "$conf" ] || fail "removing kestrun-mqtt took $conf, which only a purge may"
dpkg --purge "${names[@]}" >>"$work/apt.log" 2>&1 || fail "dpkg --purge"

# ---- Nothing of ours is left, but the user and the lock folder: Debian
# keeps a system user after the purge (files it owns may remain anywhere),
# and /run/kestrun-io is gone at the next boot.
getent passwd kestrun-io >/dev/null || fail "the purge removed the user kestrun-io"
leftover=$(ours | grep -vx '/run/kestrun-io' | comm -13 "$work/ours.before" - || true)
[ -z "$leftover" ] || fail "left after the purge: $leftover"
echo "installed $(dpkg-deb -f "${previous[0]}" Version), upgraded, checked, removed, purged: ${names[*]}"
