# bash completion for kestrun-sim                             -*- shell-script -*-
# Commands, their words and options; after `run`, the program and its own
# arguments.

_kestrun_sim()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local command="" program=0 args=0 options_ended=0 word i
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $command == run && ($options_ended == 1 || $word != -*) ]]; then
            program=$i # from here on, the words are the program's
            break
        elif [[ $word == -- && $options_ended == 0 ]]; then
            options_ended=1
        elif [[ $word == -* && $options_ended == 0 ]]; then
            case "$word" in
                --state | --keep-trace | --port) ((i++)) ;;
            esac
        elif [[ $word == = || ${COMP_WORDS[i - 1]} == = ]]; then
            : # NAME=VALUE split at the '=' by bash
        elif [[ -z $command ]]; then
            command=$word
        else
            ((args++))
        fi
    done

    if ((program > 0)); then
        if ((COMP_CWORD == program)); then
            COMPREPLY=($(compgen -c -- "$cur" | sort -u))
        else
            COMPREPLY=($(compgen -f -- "$cur"))
        fi
        return 0
    fi
    case "$prev" in
        --state | --keep-trace)
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
            ;;
        --port)
            COMPREPLY=($(compgen -W "0xEE0 0xEE4 0xEE5 0x72 0x73" -- "$cur"))
            return 0
            ;;
    esac

    if [[ $cur == -* && $options_ended == 0 ]]; then
        local options="--state -h --help -v --version"
        case "$command" in
            run) options+=" --fresh --keep-trace --" ;;
            status) options+=" --json" ;;
            fail) options+=" --port" ;;
            trace) options+=" --json --clear --follow" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi
    case "$command" in
        "")
            COMPREPLY=($(compgen -W "run play status set fail heal trace reset" -- "$cur"))
            ;;
        run)
            COMPREPLY=($(compgen -c -- "$cur" | sort -u))
            ;;
        play)
            ((args == 0)) && COMPREPLY=($(compgen -f -- "$cur") $(compgen -W "-" -- "$cur"))
            ;;
        fail)
            ((args == 0)) && COMPREPLY=($(compgen -W "init read write" -- "$cur"))
            ;;
        set)
            # The value after NAME=, whether bash split the word at the '=' or not.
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
            else
                COMPREPLY=($(compgen -W "gpi1= gpi2= gpi3= gpi4= ignition=" -- "$cur"))
                compopt -o nospace 2>/dev/null
            fi
            ;;
    esac
    return 0
}
complete -F _kestrun_sim kestrun-sim
