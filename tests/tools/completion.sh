#!/usr/bin/env bash
# The bash completions of kestrun-io and kestrun-sim: each case is the words
# typed so far (the last one being completed, bash splitting NAME=VALUE at
# the '=' or not) and the completions offered.
#   completion.sh KESTRUN_IO_COMPLETION KESTRUN_SIM_COMPLETION [KESTRUN_IO]
# With KESTRUN_IO, the items completed are held to those the program lists
# in its help (the completion lists them itself: it is no C++).
set -uo pipefail
kestrun_io=${3:-}
vocabulary_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../board/vocabulary" && pwd)
# The items each command completes, from the board's vocabulary in its order:
# get all, set those that can be set, watch and wait all but the watchdog's;
# and the first words: the commands in the order users know, then the own
# command of any other item (not an output's or input's line, a delay's time
# or the watchdog's).
first_words="" get_items="" set_items="" wait_items=""
eval "$(python3 -c '
import sys; sys.path.insert(0, sys.argv[1]); import vocabulary
items = vocabulary.load().items
delay_times = {i.time for i in items if i.time}
first = "gpo gpi ignition led wdt wwan wlan power-on-delay power-off-delay set get status watch wait power".split()
first += [i.word for i in items if not (i.group in ("output", "input") and i.kind.name == "level")
          and i.group != "watchdog" and i.word not in delay_times and i.word not in first]
print("first_words=\"%s\"" % " ".join(first))
print("get_items=\"%s\"" % " ".join(i.word for i in items))
print("set_items=\"%s\"" % " ".join(i.word for i in items if i.set))
print("wait_items=\"%s\"" % " ".join(i.word for i in items if i.group != "watchdog"))
' "$vocabulary_dir")" || { echo "FAIL: cannot read the board's vocabulary" >&2; exit 1; }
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

# starting PREFIX WORD...: the words that start with PREFIX, each with
# SUFFIX ('' unless set) after it, in their order.
starting() {
    local prefix=$1 word out=()
    shift
    for word in "$@"; do
        [[ $word == "$prefix"* ]] && out+=("$word${suffix:-}")
    done
    echo "${out[*]}"
}

# The cases whose completions are the vocabulary's items.
# shellcheck disable=SC2086
{
    check _kestrun_io "kestrun-io|" "$(starting '' $first_words)"
    check _kestrun_io "kestrun-io|w" "$(starting w $first_words)"
    check _kestrun_io "kestrun-io|--|g" "$(starting g $first_words)"
    check _kestrun_io "kestrun-io|get|gpo1|w" "$(starting w $get_items)"
    check _kestrun_io "kestrun-io|get|power-on" "$(starting power-on $get_items)"
    check _kestrun_io "kestrun-io|watch|w" "$(starting w $wait_items)"
    suffix="="
    check _kestrun_io "kestrun-io|set|gpo1=high|le" "$(starting le $set_items)"
    check _kestrun_io "kestrun-io|set|w" "$(starting w $set_items)"
    check _kestrun_io "kestrun-io|wait|" "$(starting '' $wait_items)"
    check _kestrun_io "kestrun-io|wait|w" "$(starting w $wait_items)"
    suffix=""
}
while IFS=';' read -r words expected; do
    [ -z "$words" ] || check _kestrun_io "$words" "$expected"
done <<'CASES'
kestrun-io|-;-h --help -v --version --
kestrun-io|gpo|;1 2 3 4
kestrun-io|-h|gpo|1|;high low on off
kestrun-io|gpo|1|high|;
kestrun-io|led|;wireless 3.5g
kestrun-io|wdt|;enable disable timeout clear keepalive
kestrun-io|wdt|timeout|;1 2 4 8 16 32 64 128
kestrun-io|wdt|keepalive|--;--interval --disable-on-exit --check-command --command-timeout --check-file --max-age --check-unit --maintenance-flag --help --version --
kestrun-io|power|;run
kestrun-io|power|run|--h;--hold --hooks --hook-timeout --help
kestrun-io|power|run|--hold|5min|--i;--inhibitor-wait --interval
kestrun-io|power-on-delay|1;10s 1min 10min 15min 1h
kestrun-io|power-off-delay|e;enable
kestrun-io|status|--;--json --watchdog --help --version --
kestrun-io|watch|--interval|;
kestrun-io|watch|--interval|5s|--c;--count
kestrun-io|watch|--a;--all
kestrun-io|set|gpi;
kestrun-io|set|led|=|;wireless 3.5g
kestrun-io|set|gpo1=high|power-off-delay-time=1;power-off-delay-time=1min power-off-delay-time=10min power-off-delay-time=1h power-off-delay-time=18h
kestrun-io|set|wdt-timeout|=|1;1s 16s 128s
kestrun-io|set|power-on-delay|=|;enabled disabled
kestrun-io|wait|ignition|=|;on off
kestrun-io|wait|gpi3|=|h;high
kestrun-io|wait|gpi3=l;gpi3=low
kestrun-io|wait|GPO2=;GPO2=high GPO2=low
kestrun-io|wait|ignition=off|;
kestrun-io|wait|ignition=off|--h;--hold --help
kestrun-io|gpo1|;high low on off
kestrun-io|gpo1|high|;
kestrun-io|gpi2|-;-j --json -h --help -v --version --
kestrun-io|ignition|--;--json --help --version --
kestrun-io|wwan|;on off
kestrun-io|power-on-delay-time|1;10s 1min 10min 15min 1h
kestrun-io|wdt-timeout|1;1s 16s 128s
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

# The items of each command as kestrun-io's help lists them ("Items:" rows).
if [ -n "$kestrun_io" ]; then
    for command in get set wait; do
        listed=$("$kestrun_io" "$command" --help | awk '/^Items:$/ { on = 1; next } on && /^$/ { exit } on && /^  [^ ]/ { print $1 }' | tr '\n' ' ')
        suffix=""
        [ "$command" = get ] || suffix="="
        check _kestrun_io "kestrun-io|$command|" "$(for item in $listed; do printf '%s%s ' "$item" "$suffix"; done | sed 's/ $//')"
        [ -n "$listed" ] || { echo "FAIL: no items in 'kestrun-io $command --help'" >&2; failures=$((failures + 1)); }
    done
fi

# Every item is a command of the program's too, whose value the completion
# completes after it.
if [ -n "$kestrun_io" ]; then
    for item in $_KESTRUN_IO_OUTPUTS $_KESTRUN_IO_INPUTS $_KESTRUN_IO_SETTINGS $_KESTRUN_IO_WATCHDOG; do
        "$kestrun_io" "$item" --help >/dev/null || { echo "FAIL: 'kestrun-io $item --help'" >&2; failures=$((failures + 1)); }
    done
fi

# `run` completes the program's name from the commands there are.
check _kestrun_sim "kestrun-sim|run|printf" "printf"

[ $failures = 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "completion: ok"
