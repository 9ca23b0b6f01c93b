# bash completion for kestrun-io                              -*- shell-script -*-
# Commands, their words and options; after `wait`, INPUT=VALUE.

_kestrun_io_values()
{
    # The words an argument takes: $1 the command path, $2 its position (1, 2...).
    case "$1:$2" in
        gpo:1 | gpi:1) echo "1 2 3 4" ;;
        gpo:2) echo "high low on off" ;;
        led:1) echo "wireless 3.5g" ;;
        wwan:1 | wlan:1) echo "on off" ;;
        "wdt timeout:1") echo "1 2 4 8 16 32 64 128" ;;
        power-on-delay:1) echo "enable disable 10s 30s 1min 5min 10min 15min 30min 1h" ;;
        power-off-delay:1) echo "enable disable 20s 1min 5min 10min 30min 1h 6h 18h" ;;
        wait:1) echo "gpi1= gpi2= gpi3= gpi4= ignition=" ;;
    esac
}

_kestrun_io_options()
{
    local common="-h --help -v --version"
    case "$1" in
        gpi | ignition | status) echo "-j --json $common" ;;
        watch) echo "-i --interval -c --count -j --json $common" ;;
        wait) echo "--hold -t --timeout -i --interval $common" ;;
        "wdt keepalive") echo "-i --interval --disable-on-exit $common" ;;
        *) echo "$common" ;;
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
                -i | --interval | -c | --count | -t | --timeout | --hold) ((i++)) ;;
            esac
        elif [[ $word == = || ${COMP_WORDS[i - 1]} == = ]]; then
            : # INPUT=VALUE split at the '=' by bash
        elif [[ -z $path ]]; then
            path=$word
        elif [[ $path == wdt && $args == 0 ]]; then
            path="wdt $word"
        else
            ((args++))
        fi
    done

    case "$prev" in
        -i | --interval | -c | --count | -t | --timeout | --hold)
            [[ $options_ended == 0 ]] && return 0
            ;;
    esac

    if [[ $cur == -* && $options_ended == 0 ]]; then
        COMPREPLY=($(compgen -W "$(_kestrun_io_options "$path") --" -- "$cur"))
        return 0
    fi
    if [[ -z $path ]]; then
        COMPREPLY=($(compgen -W "gpo gpi ignition led wdt wwan wlan power-on-delay power-off-delay status watch wait" \
            -- "$cur"))
        return 0
    fi
    if [[ $path == wdt ]]; then
        COMPREPLY=($(compgen -W "enable disable timeout clear keepalive" -- "$cur"))
        return 0
    fi
    if [[ $path == wait ]]; then
        # The value after INPUT=, whether bash split the word at the '=' or not.
        local input="" value=$cur
        if [[ $prev == = ]]; then
            input=${COMP_WORDS[COMP_CWORD - 2]}
        elif [[ $cur == = ]]; then
            input=$prev value=""
        elif [[ $cur == *=* ]]; then
            input=${cur%%=*} value=${cur#*=}
        fi
        if [[ -n $input ]]; then
            local values="high low 1 0"
            [[ $input == ignition ]] && values="on off 1 0"
            COMPREPLY=($(compgen -W "$values" -- "$value"))
            [[ $cur == *=* && $cur != = ]] && COMPREPLY=("${COMPREPLY[@]/#/$input=}")
            return 0
        fi
        ((args > 0)) && return 0
        COMPREPLY=($(compgen -W "$(_kestrun_io_values wait 1)" -- "$cur"))
        compopt -o nospace 2>/dev/null
        return 0
    fi
    COMPREPLY=($(compgen -W "$(_kestrun_io_values "$path" $((args + 1)))" -- "$cur"))
    return 0
}
complete -F _kestrun_io kestrun-io
