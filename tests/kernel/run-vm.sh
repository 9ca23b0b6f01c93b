#!/usr/bin/env bash
# Tests the kernel module kestrun-board in a virtual machine, never in this
# machine's kernel: builds it against Debian's linux-headers-amd64, packs it
# with busybox, the GPIO/watchdog/rfkill tools and our programs into a small
# initramfs, boots Debian's linux-image-amd64 in QEMU (TCG, one boot for all
# cases) and reads the guest's results from its serial console.
#
#   run-vm.sh --work DIR [--bin DIR] [--guest SCRIPT] [--timeout SECONDS]
#
#   --work DIR      scratch folder (module build, initramfs, console log)
#   --bin DIR       a build tree's folder of programs and libraries to copy
#                   into the guest at /opt/kestrun (kb_raw, libKestrun_IO.so,
#                   drivers/linux, kestrun-io, ...); given as NAME=PATH pairs
#                   with --file, or all at once with --bin
#   --file NAME=PATH  one program or library for /opt/kestrun/NAME
#   --guest SCRIPT  what the guest runs (default: guest/cases.sh)
#   --append ARGS   more of the guest kernel's command line
#
# Exits 0 when every case passed, 1 when one failed or the guest did not
# finish, 77 when the kernel packages or QEMU are missing or QEMU cannot start.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

skip() {
    echo "kernel.vm: skipped: $*" >&2
    exit 77
}
die() {
    echo "kernel.vm: $*" >&2
    exit 1
}

work="" guest_script="$here/guest/cases.sh" limit=600 append=""
files=()
while [ $# -gt 0 ]; do
    case $1 in
    --work) work=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --guest) guest_script=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --append) append=$2; shift 2 ;;
    *) die "unknown argument $1" ;;
    esac
done
[ -n "$work" ] || die "usage: run-vm.sh --work DIR [--file NAME=PATH]... [--guest SCRIPT]"

# ---- What the host must have --------------------------------------------------
# The kernel is the one the linux-image-amd64 package names, never the running one.
depends=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null) ||
    skip "linux-image-amd64 is not installed (scripts/deps/kernel.txt lists what this test needs)"
kver=$(sed -n 's/^linux-image-\([^ ,|]*\).*/\1/p' <<<"$depends")
vmlinuz=/boot/vmlinuz-$kver
kdir=/lib/modules/$kver/build
[ -r "$vmlinuz" ] || skip "$vmlinuz (linux-image-amd64) is missing"
[ -d "$kdir" ] || skip "no headers for $kver: install linux-headers-amd64 matching linux-image-amd64"
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed (qemu-system-x86)"
busybox=/bin/busybox
if [ ! -x "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    skip "a static busybox (busybox-static) is missing"
fi
for tool in gpiodetect wdctl rfkill setpriv cpio; do
    command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps/kernel.txt)"
done

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# ---- The module, with the kernel's own warnings and sparse -------------------
cp -r "$root/kernel/kestrun-board" "$work/module"
check=()
command -v sparse >/dev/null && check=(C=1)
if ! make -C "$work/module" KVER="$kver" W=1 "${check[@]}" >"$work/module.log" 2>&1; then
    cat "$work/module.log" >&2
    die "the module does not build against $kver"
fi
if grep -E 'warning:|error:' "$work/module.log" >&2; then
    die "the module builds with warnings (W=1${check:+, sparse})"
fi
[ ${#check[@]} -gt 0 ] || echo "kernel.vm: sparse is not installed: the module was built without C=1" >&2

# ---- The initramfs ----------------------------------------------------------------
rd=$work/initramfs
mkdir -p "$rd"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,run,modules,tests,opt/kestrun}
cp "$busybox" "$rd/bin/busybox"

# A program or library and the shared libraries it needs, at the same paths.
add_libs() {
    local lib
    for lib in $(ldd "$1" 2>/dev/null | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
        [ -e "$rd$lib" ] || cp -L --parents "$lib" "$rd"
    done
}
for tool in gpiodetect gpioinfo gpioget gpioset gpiofind wdctl rfkill setpriv; do
    path=$(command -v "$tool")
    cp -L "$path" "$rd/usr/bin/"
    add_libs "$path"
done
for pair in "${files[@]}"; do
    name=${pair%%=*} path=${pair#*=}
    [ -e "$path" ] || die "no $path for the guest"
    mkdir -p "$(dirname "$rd/opt/kestrun/$name")"
    cp -L "$path" "$rd/opt/kestrun/$name"
    add_libs "$path"
done

# The module's dependencies (rfkill, the watchdog core), in load order.
: >"$rd/modules/order"
for dep in $(modinfo -F depends "$work/module/kestrun-board.ko" | tr ',' ' '); do
    modprobe -S "$kver" --show-depends "$dep" | awk '$1 == "insmod" {print $2}' | while read -r ko; do
        name=$(basename "$ko")
        grep -qx "$name" "$rd/modules/order" && continue
        cp "$ko" "$rd/modules/"
        echo "$name" >>"$rd/modules/order"
    done
done
cp "$work/module/kestrun-board.ko" "$rd/modules/"

# The users of the raw-interface cases: one member of kestrun-io, one not.
cat >"$rd/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
member:x:1001:1001:member of kestrun-io:/tmp:/bin/sh
other:x:1002:1002:not a member:/tmp:/bin/sh
EOF
cat >"$rd/etc/group" <<'EOF'
root:x:0:
member:x:1001:
other:x:1002:
kestrun-io:x:990:member
EOF
# The device node's group and mode, as the shipped udev rule sets them.
rule=$root/kernel/kestrun-board/60-kestrun-board.rules
sed -n 's/.*GROUP="\([^"]*\)".*MODE="\([0-7]*\)".*/\1 \2/p' "$rule" >"$rd/tests/node-mode"
[ -s "$rd/tests/node-mode" ] || die "no GROUP and MODE in $rule"

cp "$here"/guest/*.sh "$rd/tests/"
cp "$guest_script" "$rd/tests/main.sh"
cat >"$rd/init" <<'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t debugfs debugfs /sys/kernel/debug
mount -t securityfs securityfs /sys/kernel/security
mount -t tmpfs tmpfs /tmp
for m in $(cat /modules/order); do insmod /modules/$m; done
echo "KVM-START"
cd /tests && sh ./main.sh
echo "KVM-END"
poweroff -f
EOF
chmod +x "$rd/init" "$rd/tests/"*.sh
(cd "$rd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.gz"

# ---- One boot -------------------------------------------------------------------
log=$work/console.log
echo "kernel.vm: booting $vmlinuz (TCG) with the module built against $kver; console: $log"
set +e
timeout --kill-after=10 "$limit" "$qemu" -machine pc -accel tcg -cpu max -smp 2 -m 768 \
    -nographic -no-reboot -monitor none \
    -kernel "$vmlinuz" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 panic=-1 loglevel=1 rdinit=/init $append" </dev/null >"$log" 2>&1
qemu_rc=$?
set -e
if [ "$qemu_rc" -ne 0 ] && ! grep -q 'KVM-START' "$log"; then
    cat "$log" >&2
    skip "QEMU could not start (exit $qemu_rc)"
fi

# ---- Results: "KTEST name PASS|FAIL detail" per case ---------------------------------
tr -d '\r' <"$log" | grep -E '^(KTEST|KBENCH) ' | sed 's/^KTEST //' || true
failed=$(tr -d '\r' <"$log" | grep -c '^KTEST [^ ]* FAIL' || true)
passed=$(tr -d '\r' <"$log" | grep -c '^KTEST [^ ]* PASS' || true)
if ! tr -d '\r' <"$log" | grep -q '^KVM-END'; then
    tail -n 40 "$log" >&2
    die "the guest did not finish (qemu exit $qemu_rc${qemu_rc:+; 124 is the $limit s time-out})"
fi
echo "kernel.vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
