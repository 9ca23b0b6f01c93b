# bash completion for kestrun-io: its logic            -*- shell-script -*-
# Commands, their words and options; the board's items after get, set,
# watch and wait, and each item's own command. The build puts the board's
# words before this (board/vocabulary/emit_completion.py writes them from
# the board's vocabulary): the items by group ($_KESTRUN_IO_OUTPUTS...),
# _kestrun_io_item_values and _kestrun_io_item_command_values. The items
# are those of `kestrun-io get --help`, which the completion test holds
# these lists to.

_kestrun_io_items()
{
    # The items a command takes: $1 the command.
    case "$1" in
        get) echo "$_KESTRUN_IO_OUTPUTS $_KESTRUN_IO_INPUTS $_KESTRUN_IO_SETTINGS $_KESTRUN_IO_WATCHDOG" ;;
        set) echo "$_KESTRUN_IO_OUTPUTS $_KESTRUN_IO_SETTINGS $_KESTRUN_IO_WATCHDOG" ;;
        # A poller never reads the watchdog register: that restarts its count.
        watch | wait) echo "$_KESTRUN_IO_OUTPUTS $_KESTRUN_IO_INPUTS $_KESTRUN_IO_SETTINGS" ;;
    esac
}

_kestrun_io_values()
{
    # The words an argument takes: $1 the command path, $2 its position (1, 2...).
    case "$1:$2" in
        gpo:1 | gpi:1) echo "1 2 3 4" ;;
        gpo:2) echo "high low on off" ;;
        "wdt timeout:1") echo "$_KESTRUN_IO_WATCHDOG_SECONDS" ;;
        # Every item's own command: `kestrun-io wwan on`, `kestrun-io gpo1 high`.
        *:1) _kestrun_io_item_command_values "${1%%:*}" ;;
    esac
}

_kestrun_io_options()
{
    local common="-h --help -v --version"
    case "$1" in
        gpi | get) echo "-j --json $common" ;;
        status) echo "-j --json --watchdog $common" ;;
        watch) echo "-a --all -i --interval -c --count -j --json $common" ;;
        wait) echo "--hold -t --timeout -i --interval $common" ;;
        "wdt keepalive") echo "-i --interval --disable-on-exit --check-command --command-timeout --check-file --max-age --check-unit --maintenance-flag $common" ;;
        "power run") echo "--hold --min-uptime --hooks --hook-timeout --inhibitor-wait --max-on-battery --shutdown-time --state-file -i --interval $common" ;;
        *)
            # An input's own command prints it, as JSON if asked.
            if [[ " $_KESTRUN_IO_INPUTS " == *" $1 "* ]]; then
                echo "-j --json $common"
            else
                echo "$common"
            fi
            ;;
    esac
}

_kestrun_io()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local path="" args=0 options_ended=0 word i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -- && $options_ended == 0 ]]; then
            options_ended=1
        elif [[ $word == -* && $options_ended == 0 ]]; then
            case "$word" in
                -i | --interval | -c | --count | -t | --timeout | --hold | --check-command | --command-timeout | --check-file | --max-age | --check-unit | --maintenance-flag | --min-uptime | --hooks | --hook-timeout | --inhibitor-wait | --max-on-battery | --shutdown-time | --state-file)
                    ((i++))
                    ;;
            esac
        elif [[ $word == = || ${COMP_WORDS[i - 1]} == = ]]; then
            : # ITEM=VALUE split at the '=' by bash
        elif [[ -z $path ]]; then
            path=$word
        elif [[ ($path == wdt || $path == power) && $args == 0 ]]; then
            path="$path $word"
        else
            ((args++))
        fi
    done

    case "$prev" in
        -i | --interval | -c | --count | -t | --timeout | --hold | --check-command | --command-timeout | --check-file | --max-age | --check-unit | --maintenance-flag | --min-uptime | --hooks | --hook-timeout | --inhibitor-wait | --max-on-battery | --shutdown-time | --state-file)
            # A path or a unit: what bash completes by itself.
            [[ $options_ended == 0 ]] && return 0
            ;;
    esac

    if [[ $cur == -* && $options_ended == 0 ]]; then
        COMPREPLY=($(compgen -W "$(_kestrun_io_options "$path") --" -- "$cur"))
        return 0
    fi
    if [[ -z $path ]]; then
        # The commands in the order users know, then the own command of any
        # item the summary shows that they lack.
        local commands="gpo gpi ignition led wdt wwan wlan power-on-delay power-off-delay set get status watch wait power"
        for word in $_KESTRUN_IO_ITEM_COMMANDS; do
            [[ " $commands " == *" $word "* ]] || commands+=" $word"
        done
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return 0
    fi
    if [[ $path == wdt ]]; then
        COMPREPLY=($(compgen -W "enable disable timeout clear keepalive" -- "$cur"))
        return 0
    fi
    if [[ $path == power ]]; then
        COMPREPLY=($(compgen -W "run" -- "$cur"))
        return 0
    fi
    if [[ $path == get || $path == watch ]]; then
        COMPREPLY=($(compgen -W "$(_kestrun_io_items "$path")" -- "$cur"))
        return 0
    fi
    if [[ $path == set || $path == wait ]]; then
        # The value after ITEM=, whether bash split the word at the '=' or not.
        local item="" value=$cur
        if [[ $prev == = ]]; then
            item=${COMP_WORDS[COMP_CWORD - 2]}
        elif [[ $cur == = ]]; then
            item=$prev value=""
        elif [[ $cur == *=* ]]; then
            item=${cur%%=*} value=${cur#*=}
        fi
        if [[ -n $item ]]; then
            COMPREPLY=($(compgen -W "$(_kestrun_io_item_values "${item,,}")" -- "$value"))
            [[ $cur == *=* && $cur != = ]] && COMPREPLY=("${COMPREPLY[@]/#/$item=}")
            return 0
        fi
        [[ $path == wait ]] && ((args > 0)) && return 0
        local items
        items=$(_kestrun_io_items "$path")
        COMPREPLY=($(compgen -W "${items// /= }=" -- "$cur"))
        compopt -o nospace 2>/dev/null
        return 0
    fi
    COMPREPLY=($(compgen -W "$(_kestrun_io_values "$path" $((args + 1)))" -- "$cur"))
    return 0
}
complete -F _kestrun_io kestrun-io
