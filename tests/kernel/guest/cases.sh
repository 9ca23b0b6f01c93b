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
    for offset in 0 0xe5 0xe8 0x72 0xedf 0xee1 0xee3 0xee6 0xfee4; do
        expect "read $offset" "$($KB/kb_raw read $offset)" "error: EINVAL"
        expect "write $offset" "$($KB/kb_raw write $offset 0)" "error: EINVAL"
        expect "update $offset" "$($KB/kb_raw update $offset 0xff 0)" "error: EINVAL"
    done
    # Beyond the update call's 16-bit register field: the file offsets only.
    for offset in 0x10ee4; do
        expect "read $offset" "$($KB/kb_raw read $offset)" "error: EINVAL"
        expect "write $offset" "$($KB/kb_raw write $offset 0)" "error: EINVAL"
    done
    setreg 0xee4 0x00
    expect "read of two bytes" "$($KB/kb_raw read 0xee4 2)" "error: EINVAL"
    expect "write of two bytes" "$($KB/kb_raw write 0xee4 0x0f 2)" "error: EINVAL"
    expect "update with reserved bytes set" "$($KB/kb_raw update 0xee4 0x0f 0x0f 7)" "error: EINVAL"
    expect "update on a read-only file" "$($KB/kb_raw update 0xee4 0x0f 0x0f 0 rdonly)" "error: EBADF"
    expect "update on a write-only file" "$($KB/kb_raw update 0xee4 0x0f 0x0f 0 wronly)" "error: EBADF"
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

# ---- Watchdog ---------------------------------------------------------------------

wdt_dev() {
    for w in /sys/class/watchdog/watchdog*; do
        [ "$(cat "$w/identity")" = "Kestrun board watchdog" ] && echo "/dev/${w##*/}" && return 0
    done
    return 1
}

# A requested time-out becomes the smallest of 1, 2, 4 .. 128 s that is not
# shorter; the code is its power of two; bits 4..7 stay as they were.
wdt_timeouts() {
    dev=$(wdt_dev)
    for row in 1:1:0xf8 2:2:0xf9 3:4:0xfa 5:8:0xfb 8:8:0xfb 9:16:0xfc \
        17:32:0xfd 33:64:0xfe 64:64:0xfe 65:128:0xff 128:128:0xff; do
        asked=${row%%:*} rest=${row#*:}
        got=${rest%%:*} running=${rest#*:}
        setreg 0xee5 0xf0
        $KB/kb_raw watchdog "$dev" "timeout=$asked" >/tmp/wdt.out || { cat /tmp/wdt.out; return 1; }
        expect "time-out for $asked s" "$(cat /tmp/wdt.out)" "timeout $got"
        expect "0xEE5 running with $asked s" "$(reg 0xee5)" "$running"
        $KB/kb_raw watchdog "$dev" magic
        expect "0xEE5 after a magic close" "$(reg 0xee5)" "0x$(printf %02x $((running & 0xf7)))"
        expect "time-out in sysfs" "$(cat /sys/class/watchdog/${dev#/dev/}/timeout)" "$got"
    done
    for asked in 0 129; do
        expect "time-out $asked" "$($KB/kb_raw watchdog "$dev" "timeout=$asked" magic)" "error: EINVAL"
    done
}

wdt_ping() {
    dev=$(wdt_dev)
    before=$(cat $DBG/wdt_restarts)
    $KB/kb_raw watchdog "$dev" ping ping ping magic
    after=$(cat $DBG/wdt_restarts)
    [ $((after - before)) -ge 3 ] || { echo "3 pings restarted the count $((after - before)) times"; return 1; }
}

# Closed without the magic character, it keeps running; with it, it stops.
wdt_magic_close() {
    dev=$(wdt_dev)
    setreg 0xee5 0x00
    $KB/kb_raw watchdog "$dev" timeout=16
    expect "0xEE5 after a close without magic" "$(reg 0xee5)" 0x0c
    $KB/kb_raw watchdog "$dev" magic
    expect "0xEE5 after a magic close" "$(reg 0xee5)" 0x04
}

wdt_wdctl() {
    dev=$(wdt_dev)
    wdctl "$dev" >/tmp/wdctl.out 2>&1 || { cat /tmp/wdctl.out; return 1; }
    for want in "Identity: *Kestrun board watchdog" "KEEPALIVEPING" "MAGICCLOSE" "SETTIMEOUT" \
        "Timeout: *16 seconds"; do
        grep -Eq "$want" /tmp/wdctl.out || { cat /tmp/wdctl.out; echo "no '$want'"; return 1; }
    done
    expect "0xEE5 after wdctl" "$(reg 0xee5)" 0x04
}

# ---- rfkill -----------------------------------------------------------------------

rfkill_index() {
    for r in /sys/class/rfkill/rfkill*; do
        [ "$(cat "$r/name")" = "$1" ] && echo "${r##*rfkill}" && return 0
    done
    return 1
}

# Loading the driver switches no module: both start as the board holds them.
rfkill_load() {
    expect "0xE6 after the load" "$(reg 0xe6)" 0x00
    $RFKILL list >/tmp/rfkill.out
    grep -A1 -E ': kestrun-wwan: Wireless WAN$' /tmp/rfkill.out | grep -q 'Soft blocked: yes' ||
        { cat /tmp/rfkill.out; return 1; }
    grep -A1 -E ': kestrun-wlan: Wireless LAN$' /tmp/rfkill.out | grep -q 'Soft blocked: yes' ||
        { cat /tmp/rfkill.out; return 1; }
}

rfkill_switch() {
    wwan=$(rfkill_index kestrun-wwan)
    wlan=$(rfkill_index kestrun-wlan)
    setreg 0xe6 0xa4
    for row in "unblock $wwan 0xa5" "unblock $wlan 0xa7" "block $wwan 0xa6" "block $wlan 0xa4"; do
        set -- $row
        $RFKILL "$1" "$2"
        expect "0xE6 after rfkill $1 $2" "$(reg 0xe6)" "$3"
    done
}

# ---- Settings in sysfs --------------------------------------------------------------

# attribute, register, its byte before, word written, byte after, word read back
sysfs_settings() {
    while read -r attr r before word after shown; do
        setreg "$r" "$before"
        echo "$word" >"$PDEV/$attr"
        expect "$attr=$word on $before" "$(reg "$r")" "$after"
        expect "$attr read back" "$(cat "$PDEV/$attr")" "$shown"
    done <<'ROWS'
led_mode 0xee0 0xa5 3.5g 0xa7 3.5g
led_mode 0xee0 0xa7 wireless 0xa5 wireless
led_mode 0xee0 0xa5 1 0xa7 3.5g
led_mode 0xee0 0xff 0 0xfd wireless
power_on_delay 0xe7 0xa5 disabled 0x25 disabled
power_on_delay 0xe7 0x25 enable 0xa5 enabled
power_on_delay 0xe7 0xa5 off 0x25 disabled
power_on_delay 0xe7 0x25 1 0xa5 enabled
power_off_delay 0xe7 0xa5 enabled 0xe5 enabled
power_off_delay 0xe7 0xe5 disable 0xa5 disabled
power_off_delay 0xe7 0xa5 on 0xe5 enabled
power_off_delay 0xe7 0xe5 0 0xa5 disabled
power_on_delay_time 0xe7 0xa5 10s 0x85 10s
power_on_delay_time 0xe7 0xa5 1h 0xbd 1h
power_on_delay_time 0xe7 0x47 1min 0x57 1min
power_off_delay_time 0xe7 0xa5 20s 0xa0 20s
power_off_delay_time 0xe7 0xa5 18h 0xa7 18h
ROWS
    # Every code of the time fields, both ways.
    code=0
    for word in 10s 30s 1min 5min 10min 15min 30min 1h; do
        setreg 0xe7 0x00
        echo "$word" >"$PDEV/power_on_delay_time"
        expect "power_on_delay_time=$word" "$(reg 0xe7)" "0x$(printf %02x $((code << 3)))"
        expect "power_on_delay_time read" "$(cat "$PDEV/power_on_delay_time")" "$word"
        code=$((code + 1))
    done
    code=0
    for word in 20s 1min 5min 10min 30min 1h 6h 18h; do
        setreg 0xe7 0xf8
        echo "$word" >"$PDEV/power_off_delay_time"
        expect "power_off_delay_time=$word" "$(reg 0xe7)" "0x$(printf %02x $((0xf8 | code)))"
        expect "power_off_delay_time read" "$(cat "$PDEV/power_off_delay_time")" "$word"
        code=$((code + 1))
    done
}

# A word the attribute does not take: EINVAL, and the register as it was.
sysfs_bad_words() {
    for row in led_mode:0xee0 power_on_delay:0xe7 power_off_delay:0xe7 \
        power_on_delay_time:0xe7 power_off_delay_time:0xe7; do
        attr=${row%%:*} r=${row#*:}
        for word in "" 2 bogus "on off" 60s 1H 25s enabledx; do
            setreg "$r" 0x5a
            if (echo "$word" >"$PDEV/$attr") 2>/tmp/err; then
                echo "$attr took '$word'"
                return 1
            fi
            grep -q "Invalid argument" /tmp/err || { cat /tmp/err; return 1; }
            expect "$r after $attr='$word'" "$(reg "$r")" 0x5a
        done
    done
}

# ---- Concurrency ---------------------------------------------------------------------

# Two processes, the GPIO chip, rfkill and sysfs change different bits of the
# same registers at once: no change is lost, and a bank register never holds
# the other one's bits.
concurrency() {
    chip=$(gpio_chip)
    wlan=$(rfkill_index kestrun-wlan)
    n=5000
    setreg 0xee4 0x00
    setreg 0xe6 0x50
    setreg 0xe7 0x28
    $KB/kb_raw hammer 0xee4 0x01 $n >/tmp/h1 2>&1 &
    p1=$!
    $KB/kb_raw hammer 0xee4 0x02 $n >/tmp/h2 2>&1 &
    p2=$!
    $KB/kb_raw hammer 0xe6 0x01 $n 0xfc 0x50 >/tmp/h3 2>&1 &
    p3=$!
    $KB/kb_raw hammer 0xe7 0x40 $n 0x3f 0x28 >/tmp/h4 2>&1 &
    p4=$!
    i=0
    while [ $i -lt 15 ]; do
        gpioset "$chip" 2=$((i % 2)) 3=$(((i + 1) % 2))
        $RFKILL unblock "$wlan"
        $RFKILL block "$wlan"
        echo enabled >"$PDEV/power_on_delay"
        echo disabled >"$PDEV/power_on_delay"
        i=$((i + 1))
    done
    gpioset "$chip" 2=1 3=0
    $RFKILL unblock "$wlan"
    echo enabled >"$PDEV/power_on_delay"
    rc=0
    for p in $p1 $p2 $p3 $p4; do wait $p || rc=1; done
    cat /tmp/h1 /tmp/h2 /tmp/h3 /tmp/h4
    [ $rc -eq 0 ]
    # Each hammer leaves its bit as it last set it: cleared after an even n.
    expect "0xEE4" "$(reg 0xee4)" 0x04
    expect "0xE6" "$(reg 0xe6)" 0x52
    expect "0xE7" "$(reg 0xe7)" 0xa8
}

# ---- Binding ---------------------------------------------------------------------------

# bound: the driver's device, node, chip and ports are there; unbound: none of them.
bound() {
    [ -e "$PDEV" ] && [ -e "$NODE" ] && [ -n "$(gpio_chip)" ]
}
unbound() {
    [ ! -e "$PDEV" ] || { echo "$PDEV is there"; return 1; }
    [ ! -e "$NODE" ] || { echo "$NODE is there"; return 1; }
    [ -z "$(gpio_chip)" ] || { echo "a kestrun-board GPIO chip is there"; return 1; }
    ! grep -q kestrun-board /proc/ioports || { cat /proc/ioports; return 1; }
}

# Without force, a DMI match or sim, the module loads, says why in one line
# and binds nothing.
no_binding() {
    dmesg -c >/dev/null
    kb_load
    unbound
    expect "log lines" "$(dmesg | grep -c kestrun-board)" 1
    dmesg | grep -q 'not a Kestrun board' || { dmesg; return 1; }
    kb_unload
    kb_load dmi_vendor=Nobody dmi_product=Nothing
    unbound
    kb_unload
    # QEMU's own vendor with another product is no match either.
    kb_load dmi_vendor=QEMU dmi_product=Nothing
    unbound
    kb_unload
}

# A DMI match, or force, binds to the ports themselves: on QEMU's PC nothing
# answers there, so every bit reads 1.
port_binding() {
    for params in "dmi_vendor=QEMU" "force=1"; do
        kb_load $params || { dmesg | tail -n 3; return 1; }
        bound || { echo "$params did not bind"; return 1; }
        grep -Eq '0ee0-0ee5 : kestrun-board' /proc/ioports || { cat /proc/ioports; return 1; }
        # The bank's pair is ours, or held whole by the RTC's driver and shared.
        grep -Eq '0072-0073 : kestrun-board|0070-0077 : rtc' /proc/ioports || { cat /proc/ioports; return 1; }
        [ ! -e "$DBG" ] || { echo "debugfs of the test board is there with $params"; return 1; }
        expect "inputs on QEMU's ports" "$(gpioget "$(gpio_chip)" 4 5 6 7 8)" "1 1 1 1 1"
        expect "0xEE4 through the node" "$($KB/kb_raw read 0xee4)" 0xff
        expect "0xE6 through the node" "$($KB/kb_raw read 0xe6)" 0xff
        # 0xEE5 reads as a running watchdog: the kernel feeds it, and holds
        # the module, until it is stopped.
        fails rmmod kestrun_board
        $KB/kb_raw watchdog "$(wdt_dev)" magic
        kb_unload
        unbound
    done
}

# nowayout: once started, nothing stops it, a magic close included.
wdt_nowayout() {
    setreg 0xee5 0x00
    $KB/kb_raw watchdog "$(wdt_dev)" timeout=8 magic >/dev/null
    expect "0xEE5 after a magic close with nowayout" "$(reg 0xee5)" 0x0b
    $KB/kb_raw watchdog "$(wdt_dev)" magic
    expect "0xEE5 after a second magic close" "$(reg 0xee5)" 0x0b
}

run_all() {
    kb_load sim=1 || { echo "KTEST load FAIL insmod sim=1"; return; }
    run_case rfkill.load rfkill_load
    run_case gpio.names gpio_names
    run_case gpio.set gpio_set
    run_case gpio.inputs gpio_inputs
    run_case gpio.directions gpio_directions
    run_case gpio.output_level gpio_output_level
    run_case raw.only_five_registers raw_only_five_registers
    run_case raw.values raw_values
    run_case raw.permissions raw_permissions
    run_case wdt.timeouts wdt_timeouts
    run_case wdt.ping wdt_ping
    run_case wdt.magic_close wdt_magic_close
    run_case wdt.wdctl wdt_wdctl
    run_case rfkill.switch rfkill_switch
    run_case sysfs.settings sysfs_settings
    run_case sysfs.bad_words sysfs_bad_words
    run_case concurrency concurrency
    kb_unload || { echo "KTEST unload FAIL rmmod"; return; }
    run_case bind.none no_binding
    run_case bind.ports port_binding
    kb_load sim=1 nowayout=1 || { echo "KTEST load FAIL insmod sim=1 nowayout=1"; return; }
    run_case wdt.nowayout wdt_nowayout
    . ./library.sh
}

run_all
