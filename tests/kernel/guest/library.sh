# The library over the kernel driver, sourced by cases.sh with the module
# loaded on its test board: the 21 functions, the state call and kestrun-io
# as a member of kestrun-io with no capability, then again under lockdown,
# where port I/O is refused to everybody.

lib_run() { as_member env LD_LIBRARY_PATH=$KB/lib "$@"; }

# Every function once, with the registers' bytes before and after known;
# out-of-range arguments write nothing.
library_functions() {
    setreg 0xee0 0x04
    setreg 0xee4 0x50
    setreg 0xee5 0x00
    setreg 0xe6 0x00
    setreg 0xe7 0x00
    restarts=$(cat $DBG/wdt_restarts)
    lib_run $KB/kb_library Library_Initial LED_Control_UMTS_LED=1 LED_Control_GetIgnition \
        GPIO_SetGPO_1=1 GPIO_SetGPO_2=0 GPIO_SetGPO_3=1 GPIO_SetGPO_4=1 \
        GPIO_ReadGPI_1 GPIO_ReadGPI_2 GPIO_ReadGPI_3 GPIO_ReadGPI_4 \
        WDT_Time_Setting=5 WDT_Switch=1 WDT_Clear_Timer \
        Module_Wireless_WAN_Switch=1 Module_Wireless_LAN_Switch=0 \
        Power_On_Delay=1 Power_On_Delay_Time=3 Power_Off_Delay=1 Power_Off_Delay_Time=6 \
        Board_Read_State GPIO_SetGPO_2=2 WDT_Time_Setting=8 Power_Off_Delay_Time=-1 \
        Board_Read_State_Watchdog Library_Release >/tmp/lib.out 2>&1 || { cat /tmp/lib.out; return 1; }
    expect "results" "$(tr '\n' ' ' </tmp/lib.out)" \
        "1 1 1 1 1 1 1 1 0 1 0 1 1 1 1 1 1 1 1 1 1 ee0=0x06 ee4=0x5d e6=0x01 e7=0xde 0 0 0 1 ee0=0x06 ee4=0x5d e6=0x01 e7=0xde ee5=0x0d 0 "
    for row in 0xee0:0x06 0xee4:0x5d 0xee5:0x0d 0xe6:0x01 0xe7:0xde; do
        expect "register ${row%%:*}" "$(reg "${row%%:*}")" "${row#*:}"
    done
    after=$(cat $DBG/wdt_restarts)
    [ $((after - restarts)) -ge 4 ] || { echo "the watchdog's count restarted $((after - restarts)) times"; return 1; }
    setreg 0xee5 0x00
}

# The member has no capability at all: no CAP_SYS_RAWIO, so no port I/O.
library_no_capability() {
    expect "CapEff" "$(as_member awk '/^CapEff/ {print $2}' /proc/self/status)" 0000000000000000
    expect "ioperm as the member" "$(as_member $KB/kb_raw ioperm)" "error: EPERM"
}

# The inputs (GPI1 and GPI3 high) are set before lockdown and stay.
kestrun_io() {
    setreg 0xee4 0x50
    lib_run $KB/kestrun-io gpo 3 high
    expect "0xEE4 after kestrun-io gpo 3 high" "$(reg 0xee4)" 0x54
    lib_run $KB/kestrun-io status >/tmp/status.out 2>&1 || { cat /tmp/status.out; return 1; }
    for want in 'gpo3 +high' 'gpo2 +low' 'gpi1 +high' 'gpi2 +low'; do
        grep -Eq "^$want\$" /tmp/status.out || { cat /tmp/status.out; echo "no '$want'"; return 1; }
    done
    grep -q '^Access: kernel driver (/dev/kestrun-board)$' /tmp/status.out || { cat /tmp/status.out; echo "status names no kernel driver"; return 1; }
}

# The GPIO chip under lockdown, with the inputs as set before it.
gpio_lockdown() {
    chip=$(gpio_chip)
    setreg 0xee4 0x00
    gpioset "$chip" 1=1 3=1
    expect "0xEE4 after GPO2 and GPO4 high" "$(reg 0xee4)" 0x5a
    expect "GPI1..4" "$(gpioget "$chip" 4 5 6 7)" "1 0 1 0"
}

# Lockdown refuses ioperm even to root; the kernel driver is not port I/O
# from user space, so it goes on working.
lockdown() {
    expect "ioperm as root before lockdown" "$($KB/kb_raw ioperm)" ok
    echo integrity >/sys/kernel/security/lockdown
    grep -q '\[integrity\]' /sys/kernel/security/lockdown || { cat /sys/kernel/security/lockdown; return 1; }
    expect "ioperm as root under lockdown" "$($KB/kb_raw ioperm)" "error: EPERM"
}

library_cases() {
    if [ ! -x $KB/kb_library ] || [ ! -e $KB/lib/libWinIo32.so ]; then
        skip_case library "the library, its driver or kb_library is not in this build"
        return
    fi
    # The machine lock's folder, as the packages' tmpfiles.d makes it.
    mkdir -p /run/kestrun-io
    chgrp 990 /run/kestrun-io
    chmod 2770 /run/kestrun-io
    run_case library.functions library_functions
    run_case library.no_capability library_no_capability
    if [ -x $KB/kestrun-io ]; then run_case kestrun-io.status kestrun_io; fi
    # The board's inputs for the cases under lockdown, which cannot set them.
    setreg 0xee0 0x04
    setreg 0xee4 0x50
    run_case lockdown lockdown
    grep -q '\[integrity\]' /sys/kernel/security/lockdown && LOCKED_DOWN=1
    run_case library.functions.lockdown library_functions
    if [ -x $KB/kestrun-io ]; then run_case kestrun-io.status.lockdown kestrun_io; fi
    run_case gpio.lockdown gpio_lockdown
}

library_cases
