#!/usr/bin/env bash
# kestrun-sim as a command-line tool: exit codes, messages, the state file's
# location and protection, and each command's effect.
#   cli.sh KESTRUN_SIM SIM_CALL DRIVER_DIR
set -uo pipefail
sim=$1 call=$2 driver=$3
vocabulary=$(cd "$(dirname "$0")/../../board/vocabulary" && pwd)
tmp=$(mktemp -d)
trap 'kill $follower 2>/dev/null; rm -rf "$tmp"' EXIT
follower=
export KESTRUN_SIM_STATE=$tmp/board.state
unset LD_LIBRARY_PATH
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect CODE STDERR_PATTERN -- ARGS...: the exit status, and stderr matching
expect() {
    local code=$1 pattern=$2
    shift 3
    "$sim" "$@" >"$tmp/out" 2>"$tmp/err"
    local got=$?
    [ "$got" = "$code" ] || fail "kestrun-sim $* exited $got, not $code: $(cat "$tmp/err")"
    if [ -n "$pattern" ]; then
        grep -qE "$pattern" "$tmp/err" || fail "kestrun-sim $*: stderr lacks /$pattern/: $(cat "$tmp/err")"
    elif [ -s "$tmp/err" ]; then
        fail "kestrun-sim $*: unexpected stderr: $(cat "$tmp/err")"
    fi
}

# ---- Usage errors: exit 2, "kestrun-sim: ..." and a hint
usage="^kestrun-sim: .*|^try 'kestrun-sim --help'"
expect 2 "$usage" -- 
expect 2 "unknown command 'frobnicate'" -- frobnicate
expect 2 "$usage" -- --bogus status
expect 2 "$usage" -- status --bogus
expect 2 "no COMMAND" -- run
expect 2 "no COMMAND" -- run --state "$tmp/x.state"
expect 2 "$usage" -- run --bogus true
expect 2 "$usage" -- set
expect 2 "'gpi1' is not ITEM=VALUE" -- set gpi1
# Only the inputs: the message lists them.
inputs="expected gpi1, gpi2, gpi3, gpi4, ignition$"
expect 2 "'gpo1' is not taken here: $inputs" -- set gpo1=high
expect 2 "unknown item 'gpi5': $inputs" -- set gpi5=high
expect 2 "invalid ignition value 'maybe': expected on or off" -- set ignition=maybe
expect 2 "invalid gpi2 value 'up': expected high or low" -- set gpi1=1 gpi2=up
expect 2 "$usage" -- fail
expect 2 "$usage" -- fail sometimes
expect 2 "only" -- fail init --port 0xEE4
expect 2 "not a number" -- fail read --port 0xEEG
expect 2 "out of range" -- fail write --port 65536
expect 2 "$usage" -- trace --bogus
# In our words, never the argument library's.
expect 2 "^kestrun-sim: no command given$" --
expect 2 "^kestrun-sim: set: expected ITEM=VALUE" -- set
expect 2 "^kestrun-sim: fail: expected init, read or write$" -- fail
expect 2 "^kestrun-sim: fail: invalid fault 'sometimes': expected init, read or write$" -- fail sometimes
expect 2 "^kestrun-sim: option '--state' needs a value$" -- status --state
expect 2 "^kestrun-sim: status: unknown option '--bogus'$" -- status --bogus
expect 2 "^kestrun-sim: set: unexpected argument|unknown option '-x'" -- set gpi1=high -x
expect 2 "^kestrun-sim: unknown command 'frobnicate'" -- -- frobnicate
for args in "" set fail "fail sometimes" "status --state" "run" "play"; do
    # shellcheck disable=SC2086
    "$sim" $args 2>&1 | grep -qiE "required|subcommand|missing|\{" && fail "kestrun-sim $args: a raw message"
done
# An empty --state names no board, not the default one.
rm -f "$tmp/board.state"
for cmd in status "set gpi1=high" "run true" reset; do
    # shellcheck disable=SC2086
    expect 2 "^kestrun-sim: --state: expected a file name" -- --state '' $cmd
done
[ ! -e "$tmp/board.state" ] || fail "--state '' made the default board"
# A state path that JSON cannot carry: a clear error, and no file made.
bad=$(printf '%s/\xff.state' "$tmp")
expect 1 "not valid UTF-8" -- --state "$bad" status --json
[ ! -e "$bad" ] || fail "status --json made a state file it could not show"
expect 0 "" -- --state "$bad" status
rm -f "$bad"
expect 2 "goes with --fresh" -- run --keep-trace "$tmp/t.json" true
expect 2 "takes no --state" -- run --fresh --state "$tmp/x.state" true
[ "$("$sim" status --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["inputs"]["gpi1"])')" = low ] \
    || fail "a failed set changed an input"

# ---- Help and version: exit 0 on stdout
for cmd in "" run status set fail heal trace reset; do
    # shellcheck disable=SC2086
    expect 0 "" -- $cmd --help
    grep -q "^Usage: kestrun-sim $cmd" "$tmp/out" || fail "no usage line in '$cmd --help'"
done
expect 0 "" -- --version
grep -qE '^kestrun-sim .*[0-9]+\.[0-9]+' "$tmp/out" || fail "--version: $(cat "$tmp/out")"
# The layout of kestrun-io's help, and the whole search for the state file.
expect 0 "" -- --help
grep -q "^Options:$" "$tmp/out" && grep -q "^  play SCRIPT " "$tmp/out" || fail "help layout: $(cat "$tmp/out")"
grep -q 'TMPDIR:-/tmp}/kestrun-sim-UID/board.state' "$tmp/out" || fail "help lacks the fallback state folder"
for args in --help --version "status --help"; do
    # shellcheck disable=SC2086
    "$sim" $args >/dev/full 2>"$tmp/err"; code=$?
    [ $code = 1 ] && grep -q "could not write the output" "$tmp/err" || fail "$args >/dev/full exited $code"
done

# ---- The state file: created owner-only, --state before or after the command
rm -f "$tmp/board.state"
expect 0 "" -- status
[ "$(stat -c %a "$tmp/board.state")" = 600 ] || fail "state file mode $(stat -c %a "$tmp/board.state")"
expect 0 "" -- --state "$tmp/other.state" set gpi4=1
expect 0 "" -- status --state "$tmp/other.state" --json
grep -q '"gpi4": "high"' "$tmp/out" || fail "--state after the command does not reach the same board"
grep -q '"gpi4": "low"' <("$sim" status --json) || fail "--state leaked into the default board"
(
    unset KESTRUN_SIM_STATE
    export XDG_RUNTIME_DIR=$tmp/xdg
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    "$sim" status --json | grep -q "\"state_file\": \"$tmp/xdg/kestrun-sim/board.state\"" \
        || fail "default state file is not under XDG_RUNTIME_DIR"
)

# ---- Bad state files: exit 1 with what is wrong and how to recover; the file untouched
good=$tmp/good.state
"$sim" --state "$good" status >/dev/null
printf 'my notes, not a board\n' >"$tmp/notours.state"
head -c 100 "$good" >"$tmp/truncated.state"
python3 - "$good" "$tmp/version.state" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[8:12] = (99).to_bytes(4, "little")
open(sys.argv[2], "wb").write(data)
PY
for bad in notours truncated version; do
    file=$tmp/$bad.state
    cp "$file" "$tmp/copy"
    case $bad in
        notours) says="not a kestrun-sim state file" ;;
        truncated) says="truncated.*kestrun-sim reset" ;;
        version) says="version 99.*kestrun-sim reset" ;;
    esac
    for cmd in status "set gpi1=high" "fail read" heal trace "run true"; do
        # shellcheck disable=SC2086
        expect 1 "^kestrun-sim: $file .*$says" -- --state "$file" $cmd
    done
    out=$(KESTRUN_SIM_STATE=$file LD_LIBRARY_PATH=$driver "$call" Library_Initial 2>"$tmp/err")
    [ "$out" = "Library_Initial = 0" ] || fail "$bad: the library initialised on a bad state file"
    grep -q "Library_Initial failed: .*$says" "$tmp/err" \
        || fail "$bad: the library does not pass on the driver's reason: $(cat "$tmp/err")"
    cmp -s "$file" "$tmp/copy" || fail "$bad: the state file was changed"
done
# reset starts a fresh board over a file of ours, never over somebody else's.
expect 1 "not a kestrun-sim state file" -- --state "$tmp/notours.state" reset
cmp -s "$tmp/notours.state" <(printf 'my notes, not a board\n') || fail "reset overwrote a file not ours"
for bad in truncated version; do
    expect 0 "" -- --state "$tmp/$bad.state" reset
    expect 0 "" -- --state "$tmp/$bad.state" status
done

# ---- set and status: the item table's words, as kestrun-io takes and prints them
"$sim" reset
# Each assignment changes its input, in any of the words it takes, in any case.
for case in gpi1=on:gpi1:high GPI2=HIGH:gpi2:high gpi3=1:gpi3:high ignition=low:ignition:off \
            ignition=1:ignition:on Ignition=OFF:ignition:off gpi2=Off:gpi2:low gpi3=0:gpi3:low; do
    IFS=: read -r assignment item word <<<"$case"
    expect 0 "" -- set "$assignment"
    got=$("$sim" status --json | python3 -c "import json,sys; print(json.load(sys.stdin)['items']['$item'])")
    [ "$got" = "$word" ] || fail "set $assignment: $item is $got, not $word"
done
"$sim" reset
"$sim" set gpi2=high ignition=off
"$sim" run "$call" GPIO_SetGPO_3 1 LED_Control_UMTS_LED 1 Module_Wireless_WAN_Switch 1 Power_On_Delay_Time 1 \
    Power_Off_Delay 1 Power_Off_Delay_Time 7 WDT_Time_Setting 5 >/dev/null
"$sim" status >"$tmp/status.txt"
"$sim" status --json >"$tmp/status.json"
python3 - "$tmp/status.txt" "$tmp/status.json" "$vocabulary" <<'PY' || fail "status: the items"
import json, re, sys
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[3])
import vocabulary
# The items the calls above changed; every other item keeps its power-on
# value, its state for 0 (a time: its code 0).
changed = {"gpo3": "high", "gpi2": "high", "ignition": "off", "led": "3.5g", "wwan": "on",
           "power-on-delay-time": "30s", "power-off-delay": "enabled",
           "power-off-delay-time": "18h", "wdt-timeout": "32s"}
items = vocabulary.load().items
assert set(changed) <= {item.word for item in items}, changed
expected = {item.word: changed.get(item.word, item.times.codes[0].word if item.times else item.kind.states[0])
            for item in items}
text = open(sys.argv[1]).read()
for item, word in expected.items():
    assert re.search(rf"^{re.escape(item)} +{re.escape(word)}$", text, re.M), (item, word, text)
status = json.load(open(sys.argv[2]))
assert list(status["items"].items()) == list(expected.items()), status["items"]
# What only the simulator knows stays beside them.
assert status["raw"]["gpio"] == 0x24 and status["watchdog"]["code"] == 5, status
assert re.search(r"^raw +0xEE0=0x02 0xEE4=0x24 0xEE5=0x05 ", text, re.M), text
PY

# ---- run: exit status, signals, no shell, environment
"$sim" run sh -c 'exit 7'; [ $? = 7 ] || fail "run does not return the command's status"
"$sim" run sh -c 'kill -TERM $$'; [ $? = 143 ] || fail "run does not return 128+signal"
expect 127 "no-such-program" -- run no-such-program-here
"$sim" run -- echo '$(touch '"$tmp/injected"')' ';' '|' >/dev/null
[ ! -e "$tmp/injected" ] || fail "run passed its arguments through a shell"
env=$("$sim" --state "$tmp/env.state" run -- sh -c 'echo "$LD_LIBRARY_PATH|$KESTRUN_SIM_STATE"')
[ "${env%%|*}" = "$driver" ] || fail "run: LD_LIBRARY_PATH is '${env%%|*}'"
[ "${env#*|}" = "$tmp/env.state" ] || fail "run: KESTRUN_SIM_STATE is '${env#*|}'"
env=$(cd "$tmp" && LD_LIBRARY_PATH=/opt/x "$sim" run --state rel.state sh -c 'echo "$LD_LIBRARY_PATH|$KESTRUN_SIM_STATE"')
[ "$env" = "$driver:/opt/x|$tmp/rel.state" ] || fail "run: environment '$env'"
out=$("$sim" run "$call" --help 2>&1); [ $? = 2 ] && [[ $out == *"unknown function"* ]] \
    || fail "run took the command's own options: $out"

# Signals sent to kestrun-sim reach the program; killed, it takes the program along.
for sig in INT TERM HUP; do
    "$sim" run sh -c 'trap "exit 9" '$sig'; echo $$ >"$0"; while :; do sleep 0.05; done' "$tmp/pid" &
    runner=$!
    for _ in $(seq 100); do [ -s "$tmp/pid" ] && break; sleep 0.05; done
    kill -$sig $runner; wait $runner; code=$?
    [ $code = 9 ] || fail "SIG$sig was not passed on (exit $code)"
    rm -f "$tmp/pid"
done
"$sim" run sh -c 'echo $$ >"$0"; exec sleep 60' "$tmp/pid" &
runner=$!
for _ in $(seq 100); do [ -s "$tmp/pid" ] && break; sleep 0.05; done
kill -KILL $runner; wait $runner 2>/dev/null
gone() { [ ! -e /proc/$1 ] || [ "$(cut -d' ' -f3 /proc/$1/stat)" = Z ]; }
for _ in $(seq 100); do gone "$(cat "$tmp/pid")" && break; sleep 0.05; done
gone "$(cat "$tmp/pid")" || { fail "the program outlived kestrun-sim killed"; kill "$(cat "$tmp/pid")"; }

# --fresh: a board for this run only, its trace kept when asked.
"$sim" reset
"$sim" set gpi2=high
out=$("$sim" run --fresh -- sh -c 'echo "$KESTRUN_SIM_STATE"; exec "$0" GPIO_ReadGPI_2 GPIO_SetGPO_4 1' "$call")
fresh=$(head -1 <<<"$out")
[ "$(tail -n +2 <<<"$out")" = $'GPIO_ReadGPI_2 = 0\nGPIO_SetGPO_4(1) = 1' ] || fail "run --fresh: $out"
[ "$fresh" != "$KESTRUN_SIM_STATE" ] && [ ! -e "$fresh" ] && [ ! -e "$(dirname "$fresh")" ] \
    || fail "run --fresh left its board $fresh"
"$sim" status --json | grep -q '"gpo4": "low"' || fail "run --fresh reached the shared board"
"$sim" run --fresh --keep-trace "$tmp/kept.json" -- "$call" GPIO_SetGPO_1 1 >/dev/null; code=$?
[ $code = 0 ] || fail "run --fresh --keep-trace exited $code"
python3 - "$tmp/kept.json" <<'PY' || fail "--keep-trace"
import json, sys
calls = [json.loads(line) for line in open(sys.argv[1])]
assert [c["entry"] for c in calls] == ["InitializeWinIo", "GetPortVal", "SetPortVal", "ShutdownWinIo"], calls
assert calls[2]["port"] == 0xEE4 and calls[2]["value"] == 0x01, calls[2]
PY
"$sim" run --fresh sh -c 'exit 5'; [ $? = 5 ] || fail "run --fresh does not return the command's status"
expect 1 "cannot write the trace" -- run --fresh --keep-trace "$tmp/no/such/folder/t.json" true

# A program in secure mode would ignore LD_LIBRARY_PATH and get the real
# driver: run refuses it rather than let it reach the hardware.
cp "$(type -P true)" "$tmp/setid"
chmod u+s "$tmp/setid"
expect 1 "set-user/group-ID.*secure mode" -- run "$tmp/setid"
if [ "$(id -u)" = 0 ] && command -v setcap >/dev/null; then
    cp "$(type -P true)" "$tmp/capable"
    if setcap cap_net_bind_service+ep "$tmp/capable" 2>/dev/null; then
        (PATH=$tmp:$PATH expect 1 "file capabilities.*secure mode" -- run capable) || failures=$((failures + 1))
    fi
fi

# ---- fail, heal, trace
"$sim" reset
"$sim" fail read --port 0xEE4
out=$("$sim" run "$call" GPIO_ReadGPI_1 LED_Control_GetIgnition)
[ "$out" = $'GPIO_ReadGPI_1 = -1\nLED_Control_GetIgnition = 1' ] || fail "fail read --port: $out"
"$sim" fail write --port 3812 # 0xEE4 in decimal
out=$("$sim" run "$call" LED_Control_UMTS_LED 1)
[ "$out" = "LED_Control_UMTS_LED(1) = 1" ] || fail "fail write --port hit another port: $out"
"$sim" fail init
out=$("$sim" run "$call" Library_Initial)
[ "$out" = "Library_Initial = 0" ] || fail "fail init: $out"
"$sim" heal
out=$("$sim" run "$call" GPIO_SetGPO_3 1 GPIO_ReadGPI_1)
[ "$out" = $'GPIO_SetGPO_3(1) = 1\nGPIO_ReadGPI_1 = 0' ] || fail "heal: $out"

"$sim" trace --json >"$tmp/trace"
python3 - "$tmp/trace" <<'PY' || fail "trace --json"
import json, re, sys
calls = [json.loads(line) for line in open(sys.argv[1])]
keys = {"seq", "time", "pid", "entry", "port", "value", "size", "result"}
assert all(set(c) == keys for c in calls), calls[0]
# Local time with milliseconds and its offset, as kestrun-io watch writes it.
assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", c["time"]) for c in calls), calls[0]
assert [c["seq"] for c in calls] == list(range(1, len(calls) + 1))
sets = [c for c in calls if c["entry"] == "SetPortVal" and c["port"] == 0xEE4]
assert sets[-1]["value"] == 0x04 and sets[-1]["result"] == 1 and sets[-1]["size"] == 1, sets[-1]
failed = [c for c in calls if c["entry"] == "GetPortVal" and c["result"] == 0]
assert failed and failed[0]["port"] == 0xEE4, failed
assert any(c["entry"] == "InitializeWinIo" and c["result"] == 0 for c in calls)
PY
"$sim" trace | grep -qE '^[0-9]+ +[0-9T:.-]+[+-][0-9]{2}:[0-9]{2} +[0-9]+  SetPortVal\(0xEE4, 0x04, size 1\) = 1$' \
    || fail "trace text: $("$sim" trace | tail -1)"
expect 0 "" -- trace --clear
[ ! -s "$tmp/out" ] || fail "trace --clear printed something"
[ "$("$sim" trace --json | wc -l)" = 0 ] || fail "trace --clear left entries"

"$sim" trace --follow --json >"$tmp/follow" &
follower=$!
"$sim" run "$call" GPIO_SetGPO_1 1 >/dev/null
for _ in $(seq 50); do grep -q '"entry":"ShutdownWinIo"' "$tmp/follow" && break; sleep 0.1; done
grep -q '"entry":"ShutdownWinIo"' "$tmp/follow" || fail "trace --follow did not show new calls"
kill -INT $follower; wait $follower; code=$?; follower=
[ $code = 0 ] || fail "trace --follow exited $code on interrupt"

# ---- reset: power-on values, faults healed, trace cleared
"$sim" fail write
"$sim" reset
"$sim" status --json | python3 -c '
import json, sys
s = json.load(sys.stdin)
assert s["raw"] == {"led_status": 4, "gpio": 0, "wdt": 0, "cfg_index": 0, "wireless": 0, "power_delay": 0}, s["raw"]
assert not s["faults"]["write"]["active"]
' || fail "reset"
[ "$("$sim" trace --json | wc -l)" = 0 ] || fail "reset left the trace"

# ---- play: the whole script checked first, each step at its time
"$sim" reset
printf '0s gpi1=high\nsoon gpi2=high\n' >"$tmp/bad.play"
for script in "0s gpi1=high|2s frobnicate|play:2: unknown action 'frobnicate'" \
              "0s gpi1=high|1s gpi9=high|play:2: unknown item 'gpi9': expected gpi1, gpi2, gpi3, gpi4, ignition" \
              "0s gpi1=on|1s ignition=maybe|play:2: invalid ignition value 'maybe'" \
              "# start|0s gpi1=high||2s heal|1s heal|play:5: time 1s is before" \
              "0s gpi1=high|soon gpi2=high|play:2: invalid time 'soon'" \
              "0s fail read --port 0xEEG|play:1: port '0xEEG' is not a number" \
              "0s fail init --port 1|play:1: fail: --port applies to read and write only" \
              "0s heal now|play:1: heal: unexpected argument 'now'" \
              "1s|play:1: expected an action" \
              "0s gpi1=high ignition=on GPI1=low|play:1: gpi1 is given twice in one change"; do
    says=${script##*|}
    tr '|' '\n' <<<"${script%|*}" >"$tmp/play"
    (cd "$tmp" && "$sim" play play) >/dev/null 2>"$tmp/err"; code=$?
    [ $code = 2 ] && grep -q "^kestrun-sim: $says" "$tmp/err" || fail "play '$script' exited $code: $(cat "$tmp/err")"
done
[ "$("$sim" trace --json | wc -l)" = 0 ] && "$sim" status --json | grep -q '"gpi1": "low"' \
    || fail "a bad script changed the board"
expect 1 "cannot read" -- play "$tmp/no-such.play"

printf '0s GPI1=on ignition=0\n1.5s fail read --port 0xEE4 # later\n1500ms gpi3=1\n' >"$tmp/play"
began=$(date +%s%N)
"$sim" play "$tmp/play" &
player=$!
for _ in $(seq 200); do
    s=$("$sim" status --json)
    seen=$((($(date +%s%N) - began) / 1000000))
    grep -q '"gpi1": "high"' <<<"$s" && break
    sleep 0.05
done
grep -q '"gpi1": "high"' <<<"$s" && grep -q '"ignition": "off"' <<<"$s" || fail "play: the first step was not applied"
# Seen before the later steps' time (the player started after `began`), the
# board must not show them yet.
[ $seen -ge 1500 ] || grep -q '"gpi3": "low"' <<<"$s" || fail "play: a later step came early"
wait $player || fail "play exited $?"
took=$(( ($(date +%s%N) - began) / 1000000 ))
[ $took -ge 1500 ] || fail "play ended after ${took} ms, before its last step"
"$sim" status --json | python3 -c '
import json, sys
s = json.load(sys.stdin)
assert s["inputs"]["gpi3"] == "high" and s["faults"]["read"] == {"active": True, "port": 0xEE4}, s
' || fail "play: the last steps"
printf '0s heal\n' | "$sim" play - || fail "play - (stdin)"
"$sim" status --json | grep -q '"active": false' || fail "play - did not heal"
# Standard input is read up to a bound, and an endless one is refused.
yes '0s heal # again' | "$sim" play - >/dev/null 2>"$tmp/err"; code=$?
[ $code = 2 ] && grep -q "^kestrun-sim: stdin: longer than 1 MiB" "$tmp/err" || fail "play - of an endless stream exited $code: $(cat "$tmp/err")"
expect 2 "gpi2 is given twice" -- set gpi2=high gpi2=high

# A signal stops it between two steps, and it ends by that signal.
printf '0s gpi4=high\n30s gpi4=low\n' | "$sim" play - &
player=$!
for _ in $(seq 100); do "$sim" status --json | grep -q '"gpi4": "high"' && break; sleep 0.05; done
kill -TERM $player; wait $player; code=$?
[ $code = 143 ] || fail "play stopped by SIGTERM exited $code"
"$sim" status --json | grep -q '"gpi4": "high"' || fail "play went on after the signal"

[ $failures = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "cli: ok"
