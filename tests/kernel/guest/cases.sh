# The kernel module's cases, run by the guest's init in one boot. Each prints
# "KTEST name PASS|FAIL|SKIP detail".
. ./lib.sh

# ---- GPIO chip ---------------------------------------------------------------

gpio_names() {
    chip=$(gpio_chip)
    [ -n "$chip" ] || { gpiodetect; return 1; }
    gpioinfo "$chip" >/tmp/info
    for line in 0:GPO1:output 1:GPO2:output 2:GPO3:output 3:GPO4:output \
        4:GPI1:input 5:GPI2:input 6:GPI3:input 7:GPI4:input 8:IGNITION:input; do
        offset=${line%%:*} rest=${line#*:}
        name=${rest%%:*} dir=${rest#*:}
        grep -Eq "line +$offset: +\"$name\" +unused +$dir " /tmp/info ||
            { cat /tmp/info; echo "line $offset: want $name, $dir"; return 1; }
    done
}

gpio_set() {
    chip=$(gpio_chip)
    setreg 0xee4 0xa0
    gpioset "$chip" 1=1
    expect "GPO2 high" "$(reg 0xee4)" 0xa2
    gpioset "$chip" 1=0
    expect "GPO2 low" "$(reg 0xee4)" 0xa0
    gpioset "$chip" 0=1 3=1
    expect "GPO1 and GPO4 high" "$(reg 0xee4)" 0xa9
}

gpio_inputs() {
    chip=$(gpio_chip)
    echo 0x5 >"$DBG/gpi"
    expect "GPI1..4 with 0x5" "$(gpioget "$chip" 4 5 6 7)" "1 0 1 0"
    echo 0xa >"$DBG/gpi"
    expect "GPI1..4 with 0xa" "$(gpioget "$chip" 4 5 6 7)" "0 1 0 1"
    echo 1 >"$DBG/ignition"
    expect "ignition on" "$(gpioget "$chip" 8)" 1
    echo 0 >"$DBG/ignition"
    expect "ignition off" "$(gpioget "$chip" 8)" 0
}

# The directions are wired: an input refuses output, an output input.
gpio_directions() {
    chip=$(gpio_chip)
    setreg 0xee4 0x00
    setreg 0xee0 0x00
    fails gpioset "$chip" 4=1
    fails gpioset "$chip" 8=1
    fails gpioget "$chip" 0
    expect "0xEE4 after refused requests" "$(reg 0xee4)" 0x00
    expect "0xEE0 after refused requests" "$(reg 0xee0)" 0x00
}

# An output reads back the level the register holds.
gpio_output_level() {
    chip=$(gpio_chip)
    setreg 0xee4 0x00
    gpioset --mode=signal "$chip" 0=0 1=1 &
    pid=$!
    wait_for /sys/kernel/debug/gpio 'GPO2 +\|gpioset +\) out hi'
    grep -Eq 'GPO1 +\|gpioset +\) out lo' /sys/kernel/debug/gpio
    setreg 0xee4 0x01
    grep -Eq 'GPO1 +\|gpioset +\) out hi' /sys/kernel/debug/gpio
    grep -Eq 'GPO2 +\|gpioset +\) out lo' /sys/kernel/debug/gpio
    kill "$pid"
    wait "$pid" || true
}

# ---- The raw register interface --------------------------------------------------

raw_only_five_registers() {
    for r in 0xee0 0xee4 0xee5 0xe6 0xe7; do
        $KB/kb_raw read $r >/dev/null
        $KB/kb_raw update $r 0 0 >/dev/null
    done
    for offset in 0 1 0xe5 0xe8 0x72 0x73 0xedf 0xee1 0xee2 0xee3 0xee6 0x1ee4 0xfee4; do
        expect "read $offset" "$($KB/kb_raw read $offset)" "error: EINVAL"
        expect "write $offset" "$($KB/kb_raw write $offset 0)" "error: EINVAL"
        expect "update $offset" "$($KB/kb_raw update $offset 0xff 0)" "error: EINVAL"
    done
    # Beyond the update call's 16-bit register field: the file offsets only.
    for offset in 0x10ee4 0x100000ee4; do
        expect "read $offset" "$($KB/kb_raw read $offset)" "error: EINVAL"
        expect "write $offset" "$($KB/kb_raw write $offset 0)" "error: EINVAL"
    done
    setreg 0xee4 0x00
    expect "read of two bytes" "$($KB/kb_raw read 0xee4 2)" "error: EINVAL"
    expect "write of two bytes" "$($KB/kb_raw write 0xee4 0x0f 2)" "error: EINVAL"
    expect "update with reserved bytes set" "$($KB/kb_raw update 0xee4 0x0f 0x0f 7)" "error: EINVAL"
    expect "update on a read-only file" "$($KB/kb_raw update 0xee4 0x0f 0x0f 0 rdonly)" "error: EBADF"
    expect "0xEE4 after refused writes" "$(reg 0xee4)" 0x00
    expect "read() at no offset" "$($KB/kb_raw plain-read)" "error: ESPIPE"
}

raw_values() {
    setreg 0xee4 0xa5
    expect "read 0xEE4" "$($KB/kb_raw read 0xee4)" 0xa5
    # The inputs are the board's: a write changes only the outputs.
    $KB/kb_raw write 0xee4 0x0a
    expect "0xEE4 after writing 0x0a" "$(reg 0xee4)" 0xaa
    setreg 0xee0 0x00
    $KB/kb_raw write 0xee0 0xff
    expect "0xEE0 after writing 0xff (ignition off)" "$(reg 0xee0)" 0xfb
    setreg 0xe7 0xa5
    expect "update's old byte" "$($KB/kb_raw update 0xe7 0x38 0x00)" 0xa5
    expect "0xE7 after the update" "$(reg 0xe7)" 0x85
    setreg 0xe6 0x5a
    $KB/kb_raw write 0xe7 0x3c
    expect "0xE6 after writing 0xE7" "$($KB/kb_raw read 0xe6)" 0x5a
    expect "0xE7" "$($KB/kb_raw read 0xe7)" 0x3c
    # The board restarts the watchdog's count on every read of 0xEE5.
    before=$(cat $DBG/wdt_restarts)
    $KB/kb_raw read 0xee5 >/dev/null
    expect "restarts after a read of 0xEE5" "$(cat $DBG/wdt_restarts)" $((before + 1))
}

raw_permissions() {
    read -r group mode </tests/node-mode
    expect "node's mode" "$(stat -c '%g %a' $NODE)" "990 ${mode#0}"
    expect "a user outside kestrun-io" "$(as_other $KB/kb_raw read 0xee4)" "error: EACCES"
    setreg 0xee4 0x30
    expect "a member of kestrun-io reads" "$(as_member $KB/kb_raw read 0xee4)" 0x30
    as_member $KB/kb_raw write 0xee4 0x03
    expect "a member's write" "$(reg 0xee4)" 0x33
}

kb_load sim=1 || echo "KTEST load FAIL insmod sim=1"
run_case gpio.names gpio_names
run_case gpio.set gpio_set
run_case gpio.inputs gpio_inputs
run_case gpio.directions gpio_directions
run_case gpio.output_level gpio_output_level
run_case raw.only_five_registers raw_only_five_registers
run_case raw.values raw_values
run_case raw.permissions raw_permissions
kb_unload || echo "KTEST unload FAIL rmmod"
