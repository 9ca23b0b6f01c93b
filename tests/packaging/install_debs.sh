#!/usr/bin/env bash
# Installs the packages on this (disposable) machine, all but the port
# driver's, then: kestrun-io --version, the services' user, the installed
# units, programs built against the installed library on the simulated
# board, the Python binding imported and used there. Removes every package again, also when a check fails. Root only;
# skipped where any of the packages is installed already (never touch
# someone's installation).
#   install_debs.sh DEBS_DIR
set -euo pipefail
debs=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "not root: skipped"; exit 77; }
command -v apt-get >/dev/null || { echo "no apt-get: skipped"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t files < <(find "$debs" -maxdepth 1 -name '*.deb' ! -name 'kestrun-io-driver_*' | sort)
names=()
for f in "${files[@]}"; do names+=("$(dpkg-deb -f "$f" Package)"); done
for name in "${names[@]}" kestrun-io-driver; do
    if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'installed'; then
        echo "$name is installed on this machine already: skipped"
        exit 77
    fi
done
user_existed=0
getent passwd kestrun-io >/dev/null && user_existed=1

cleanup() {
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq "${names[@]}" >/dev/null 2>&1 || true
    if [ $user_existed = 0 ]; then
        userdel kestrun-io 2>/dev/null || true
        groupdel kestrun-io 2>/dev/null || true
    fi
    left=$(dpkg-query -W -f='${Package} ${Status}\n' "${names[@]}" 2>/dev/null | grep ' installed' || true)
    [ -z "$left" ] || echo "left installed: $left" >&2
}
trap cleanup EXIT
# A time-out's SIGTERM ends the script through the clean-up too.
trap 'exit 1' TERM INT HUP

DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends \
    "${files[@]}" >"$debs/install.log" 2>&1 || { cat "$debs/install.log"; fail "apt-get install"; }
hash -r

# Nothing installed can reach the ports.
libdir=$(pkg-config --variable=libdir kestrun-io)
[ ! -e "$libdir/libWinIo32.so" ] || fail "a driver that touches ports came along"
[ "$(dpkg-query -W -f='${Status}' kestrun-io-driver 2>/dev/null || true)" != "install ok installed" ] || fail "kestrun-io-driver installed"

version=$(kestrun-io --version)
grep -q '1\.0\.0' <<<"$version" || fail "kestrun-io --version: $version"
getent passwd kestrun-io >/dev/null || fail "no user kestrun-io"
for unit in kestrun-watchdog.service kestrun-ignition-poweroff.service; do
    file=/usr/lib/systemd/system/$unit
    [ -f "$file" ] || fail "$unit not installed"
    grep -q '^User=kestrun-io$' "$file" || fail "$unit: not run as kestrun-io"
    grep -q "$(command -v kestrun-io) " "$file" || fail "$unit does not start the installed kestrun-io"
done

"$here/consumers.sh" "$(command -v kestrun-sim)"

# The Python binding: one package for every architecture, found by Debian's
# python3 and loading the installed library by its SONAME, on the simulated
# board; removing it leaves nothing behind, byte-compiled files included.
pydir=/usr/lib/python3/dist-packages/kestrun_io
pydeb=$(printf '%s\n' "${files[@]}" | grep '/python3-kestrun-io_' || true)
[ -n "$pydeb" ] || fail "no python3-kestrun-io package"
[ "$(dpkg-deb -f "$pydeb" Architecture)" = all ] || fail "python3-kestrun-io is not Architecture: all"
[ -f "$pydir/__init__.py" ] && [ -f "$pydir/py.typed" ] || fail "kestrun_io is not in $pydir"
out=$(env -u PYTHONPATH -u KESTRUN_IO_LIBRARY kestrun-sim run --fresh -- /usr/bin/python3 -c '
import kestrun_io
board = kestrun_io.Board()
board.gpo[2] = True
print(kestrun_io.__file__, board.library_path, board.read_state().gpo2)') || fail "kestrun_io on the simulated board: $out"
[ "$out" = "$pydir/__init__.py libKestrun_IO.so.1 True" ] || fail "kestrun_io on the simulated board: $out"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -qq python3-kestrun-io >/dev/null 2>&1 ||
    fail "apt-get purge python3-kestrun-io"
# apt-get cannot find a purged package that is in no archive, and would
# refuse the clean-up's purge of all the others for it.
mapfile -t names < <(printf '%s\n' "${names[@]}" | grep -vx python3-kestrun-io)
[ ! -e "$pydir" ] || fail "left behind: $(find "$pydir")"
echo "installed, checked, removed: ${names[*]}"
