#!/usr/bin/env bash
# kestrun-sim as a command-line tool: exit codes, messages, the state file's
# location and protection, and each command's effect.
#   cli.sh KESTRUN_SIM SIM_CALL DRIVER_DIR
set -uo pipefail
sim=$1 call=$2 driver=$3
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
expect 2 "NAME=VALUE" -- set gpi1
expect 2 "unknown input 'gpo1'" -- set gpo1=high
expect 2 "ignition takes on, off" -- set ignition=high
expect 2 "gpi2 takes high, low" -- set gpi1=1 gpi2=maybe
expect 2 "$usage" -- fail
expect 2 "$usage" -- fail sometimes
expect 2 "only" -- fail init --port 0xEE4
expect 2 "not a number" -- fail read --port 0xEEG
expect 2 "out of range" -- fail write --port 65536
expect 2 "$usage" -- trace --bogus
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
    grep -q "$says" "$tmp/err" || fail "$bad: the driver does not say why: $(cat "$tmp/err")"
    cmp -s "$file" "$tmp/copy" || fail "$bad: the state file was changed"
done
# reset starts a fresh board over a file of ours, never over somebody else's.
expect 1 "not a kestrun-sim state file" -- --state "$tmp/notours.state" reset
cmp -s "$tmp/notours.state" <(printf 'my notes, not a board\n') || fail "reset overwrote a file not ours"
for bad in truncated version; do
    expect 0 "" -- --state "$tmp/$bad.state" reset
    expect 0 "" -- --state "$tmp/$bad.state" status
done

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
import json, sys
calls = [json.loads(line) for line in open(sys.argv[1])]
keys = {"seq", "time", "pid", "entry", "port", "value", "size", "result"}
assert all(set(c) == keys for c in calls), calls[0]
assert [c["seq"] for c in calls] == list(range(1, len(calls) + 1))
sets = [c for c in calls if c["entry"] == "SetPortVal" and c["port"] == 0xEE4]
assert sets[-1]["value"] == 0x04 and sets[-1]["result"] == 1 and sets[-1]["size"] == 1, sets[-1]
failed = [c for c in calls if c["entry"] == "GetPortVal" and c["result"] == 0]
assert failed and failed[0]["port"] == 0xEE4, failed
assert any(c["entry"] == "InitializeWinIo" and c["result"] == 0 for c in calls)
PY
"$sim" trace | grep -q 'SetPortVal(0xEE4, 0x04, size 1) = 1' || fail "trace text"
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

[ $failures = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "cli: ok"
