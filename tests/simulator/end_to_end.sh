#!/usr/bin/env bash
# A program run under `kestrun-sim run` drives the simulated board through the
# library; `kestrun-sim status --json` shows what it did; a watchdog left
# uncleared resets the board.
#   end_to_end.sh KESTRUN_SIM SIM_CALL DRIVER_DIR
set -euo pipefail
sim=$1 call=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KESTRUN_SIM_STATE=$tmp/board.state
unset LD_LIBRARY_PATH

field() { # field EXPR: a value from `kestrun-sim status --json`
    "$sim" status --json | python3 -c "import json,sys; s=json.load(sys.stdin); print($1)"
}
fail() { echo "FAIL: $*" >&2; exit 1; }

# Without kestrun-sim run, the program finds no driver in the build tree.
out=$("$call" Library_Initial)
[ "$out" = "Library_Initial = 0" ] || fail "a driver was found outside kestrun-sim run: $out"

# GPO 2 high through the library.
out=$("$sim" run "$call" GPIO_SetGPO_2 1)
[ "$out" = "GPIO_SetGPO_2(1) = 1" ] || fail "GPIO_SetGPO_2: $out"
[ "$(field 's["outputs"]["gpo2"]')" = high ] || fail "status does not show GPO2 high"
[ "$(field 's["raw"]["gpio"]')" = 2 ] || fail "raw 0xEE4 is not 0x02"

# An input driven with kestrun-sim set reaches the program.
"$sim" set gpi3=high ignition=off
out=$("$sim" run "$call" GPIO_ReadGPI_3 LED_Control_GetIgnition)
[ "$out" = $'GPIO_ReadGPI_3 = 1\nLED_Control_GetIgnition = 0' ] || fail "inputs: $out"

# The watchdog, enabled with code 0 (1 s) and never cleared, resets the board.
"$sim" run "$call" WDT_Time_Setting 0 WDT_Switch 1 >/dev/null
for _ in $(seq 50); do
    [ "$(field 's["watchdog"]["resets"]')" = 1 ] && break
    sleep 0.1
done
[ "$(field 's["watchdog"]["resets"]')" = 1 ] || fail "no watchdog reset within 5 s"
[ "$(field 's["outputs"]["gpo2"]')" = low ] || fail "GPO2 survived the board reset"
[ "$(field 's["watchdog"]["enabled"]')" = False ] || fail "the watchdog is still enabled after the reset"
[ "$(field 's["inputs"]["gpi3"]')" = high ] || fail "the driven input did not survive the reset"
# The reset came 1 s after the watchdog was enabled, as the trace tells.
"$sim" trace --json | python3 -c '
import json, sys
from datetime import datetime
calls = [json.loads(line) for line in sys.stdin]
enable = [c for c in calls if c["entry"] == "SetPortVal" and c["port"] == 0xEE5 and c["value"] & 0x08][-1]
reset = [c for c in calls if c["entry"] == "WatchdogReset"]
assert len(reset) == 1, reset
delay = (datetime.fromisoformat(reset[0]["time"]) - datetime.fromisoformat(enable["time"])).total_seconds()
assert 0.99 < delay < 1.01, delay
' || fail "the trace does not show the reset 1 s after enabling"
# status tells the same moment, in the same words.
[ "$(field 's["watchdog"]["last_reset"]')" = "$("$sim" trace --json | grep WatchdogReset | python3 -c '
import json, sys; print(json.load(sys.stdin)["time"])')" ] || fail "status and trace disagree on the reset time"
echo "end-to-end: ok"
