#!/usr/bin/env bash
# The bash completions of kestrun-io and kestrun-sim: each case is the words
# typed so far (the last one being completed, bash splitting NAME=VALUE at
# the '=' or not) and the completions offered.
#   completion.sh KESTRUN_IO_COMPLETION KESTRUN_SIM_COMPLETION
set -uo pipefail
# shellcheck source=/dev/null
source "$1"
# shellcheck source=/dev/null
source "$2"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
touch "$tmp/drive.play" "$tmp/board.state"
cd "$tmp" || exit 1
failures=0

# check FUNCTION 'WORDS' 'EXPECTED': WORDS separated by '|', the last one is being completed.
check() {
    local function=$1 expected=$3
    IFS='|' read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *"|" ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function"
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$expected" ]; then
        echo "FAIL: $function '$2': got '$got', expected '$expected'" >&2
        failures=$((failures + 1))
    fi
}

while IFS=';' read -r words expected; do
    [ -z "$words" ] || check _kestrun_io "$words" "$expected"
done <<'CASES'
kestrun-io|;gpo gpi ignition led wdt wwan wlan power-on-delay power-off-delay status watch wait
kestrun-io|w;wdt wwan wlan watch wait
kestrun-io|-;-h --help -v --version --
kestrun-io|--|g;gpo gpi
kestrun-io|gpo|;1 2 3 4
kestrun-io|-h|gpo|1|;high low on off
kestrun-io|gpo|1|high|;
kestrun-io|led|;wireless 3.5g
kestrun-io|wdt|;enable disable timeout clear keepalive
kestrun-io|wdt|timeout|;1 2 4 8 16 32 64 128
kestrun-io|wdt|keepalive|--;--interval --disable-on-exit --help --version --
kestrun-io|power-on-delay|1;10s 1min 10min 15min 1h
kestrun-io|power-off-delay|e;enable
kestrun-io|watch|--interval|;
kestrun-io|watch|--interval|5s|--c;--count
kestrun-io|wait|;gpi1= gpi2= gpi3= gpi4= ignition=
kestrun-io|wait|ignition|=|;on off 1 0
kestrun-io|wait|gpi3|=|h;high
kestrun-io|wait|gpi3=l;gpi3=low
kestrun-io|wait|ignition=off|;
kestrun-io|wait|ignition=off|--h;--hold --help
CASES

while IFS=';' read -r words expected; do
    [ -z "$words" ] || check _kestrun_sim "$words" "$expected"
done <<'CASES'
kestrun-sim|;run play status set fail heal trace reset
kestrun-sim|--state|board.state|s;status set
kestrun-sim|--state|bo;board.state
kestrun-sim|status|--;--state --help --version --json
kestrun-sim|run|--f;--fresh
kestrun-sim|run|--fresh|--keep-trace|dr;drive.play
kestrun-sim|run|--|kestrun-sim-no-such-program;
kestrun-sim|run|printf|--;
kestrun-sim|run|printf|dr;drive.play
kestrun-sim|play|d;drive.play
kestrun-sim|fail|;init read write
kestrun-sim|fail|read|--port|0xEE;0xEE0 0xEE4 0xEE5
kestrun-sim|fail|write|;
kestrun-sim|set|;gpi1= gpi2= gpi3= gpi4= ignition=
kestrun-sim|set|gpi1=high|ignition|=|o;on off
kestrun-sim|set|gpi2=;gpi2=high gpi2=low gpi2=1 gpi2=0
kestrun-sim|trace|--c;--clear
CASES

# `run` completes the program's name from the commands there are.
check _kestrun_sim "kestrun-sim|run|printf" "printf"

[ $failures = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "completion: ok"
