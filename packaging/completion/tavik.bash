# bash completion for tavik, tavik-sim and tavik-hub (one file, installed under each name).
# Options and commands come from each program's own --help, so that completion follows the
# programs as they change.

# The command words of a help text: the first word of the indented lines of its command section.
_tavik_help_commands()
{
    "$1" --help 2>/dev/null | awk '
        /^(COMMANDS|Commands:)/ { inside = 1; next }
        /^[A-Za-z]/ { inside = 0 }
        inside && /^ [ ]?[ ]?[ ]?[a-z]/ && $1 ~ /^[a-z][a-z-]*$/ { print $1 }' | sort -u
}

_tavik()
{
    local cur prev words cword
    _init_completion || return
    case $prev in
        -c | --card)
            COMPREPLY=($(compgen -W "0 1 2 3" -- "$cur"))
            return
            ;;
        -i | --interval | -n | --count | sleep)
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '$(_parse_help "$1")' -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -W '$(_tavik_help_commands "$1")' -- "$cur"))
}

_tavik_sim()
{
    local cur prev words cword
    _init_completion || return
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W '$(_tavik_help_commands "$1") --help --version' -- "$cur"))
        return
    fi
    local command=${words[1]}
    case $command in
        plug)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--pid --vid --card" -- "$cur")) ||
                ((cword == 2)) && COMPREPLY=($(compgen -W "0 1 2 3" -- "$cur"))
            ;;
        unplug)
            ((cword == 2)) && COMPREPLY=($(compgen -W "--all" -- "$cur"))
            ;;
        set)
            ((cword == 3)) && COMPREPLY=($(compgen -W "inputs input analog counter card" -- "$cur"))
            ((cword == 5)) && [[ ${words[3]} == input ]] &&
                COMPREPLY=($(compgen -W "on off" -- "$cur"))
            ;;
        fault)
            ((cword == 3)) && COMPREPLY=($(compgen -W "read-fail write-fail read-timeout" -- "$cur"))
            ((cword == 4)) && COMPREPLY=($(compgen -W "on off" -- "$cur"))
            ;;
        show)
            ((cword == 2)) && COMPREPLY=($(compgen -W "--json" -- "$cur"))
            ;;
    esac
    return 0
}

complete -F _tavik tavik
complete -F _tavik_sim tavik-sim
# The hub's options, from its --help.
complete -F _longopt tavik-hub
