# Run by the guest of bench/kernel/run: the kernel driver's path against
# user-space port I/O in one boot. Lines "KBENCH ..." are the figures.
. ./lib.sh
export LD_LIBRARY_PATH=$KB/lib
n=5000
spawns=10
mkdir -p /run/kestrun-io
bench() { "$@" 2>&1 | sed 's/^/KBENCH /'; }

kb_load sim=1
chip=$(gpio_chip)
bench $KB/kb_bench raw $n
bench $KB/kb_bench lib kernel $n
bench $KB/kb_bench spawn $spawns /usr/bin/gpioset "$chip" 0=1
bench $KB/kb_bench spawn $spawns $KB/kestrun-io gpo 1 high
kb_unload
# Without the device node the library's driver goes to the ports (QEMU's
# PC answers 0xFF there): the same calls by user-space port I/O.
bench $KB/kb_bench lib ports $n
echo "KTEST bench PASS"
