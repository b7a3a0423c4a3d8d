# bash completion for morvantile: commands, their flags, profile names and file names.
# Commands, flags and profiles are read from the program's own help texts, so the completion
# follows whichever version of the program is being completed.

# The command names of the global usage text.
_morvantile_commands() {
    "$1" help 2>/dev/null | sed -n '/^Commands:$/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'
}

# One line per flag of command $2: its name, and its value's type word when it takes one.
_morvantile_flags() {
    "$1" "$2" -h 2>&1 | sed -n 's/^  -\([a-z][a-z0-9-]*\)\( [a-z]*\)\{0,1\}$/\1\2/p'
}

# The channel profile names: the unindented lines of the profile listing.
_morvantile_profiles() {
    "$1" profiles 2>/dev/null | sed -n 's/^\([a-z0-9][a-z0-9-]*\)$/\1/p'
}

_morvantile_files() {
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
        return
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    if [[ $1 == -d ]]; then
        COMPREPLY=($(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_morvantile() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local program=${COMP_WORDS[0]}
    COMPREPLY=()

    # "-flag=value" arrives as three words when "=" breaks words.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local first=1
    [[ ${COMP_WORDS[1]} == -pause && $COMP_CWORD -gt 1 ]] && first=2
    if ((COMP_CWORD == first)); then
        local words
        words="$(_morvantile_commands "$program") help"
        ((first == 1)) && words+=" -pause -help -version"
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return
    fi

    local command=${COMP_WORDS[first]}
    if [[ $command == shell ]]; then
        ((COMP_CWORD == first + 1)) && COMPREPLY=($(compgen -W "register unregister status" -- "$cur"))
        return
    fi

    local flags
    flags=$(_morvantile_flags "$program" "$command")
    [[ -n $flags ]] || return

    if [[ $prev == -* ]]; then
        local name=${prev#-}
        name=${name#-}
        local takes
        takes=$(while read -r flag type; do
            [[ $flag == "$name" && -n $type ]] && echo yes
        done <<<"$flags")
        if [[ -n $takes ]]; then
            case $name in
            profile) COMPREPLY=($(compgen -W "$(_morvantile_profiles "$program")" -- "$cur")) ;;
            passphrase-env | identity-passphrase-env) COMPREPLY=($(compgen -e -- "$cur")) ;;
            keep) _morvantile_files -d ;;
            in | out | to | sign | identity | from | passphrase-file | identity-passphrase-file)
                _morvantile_files
                ;;
            esac
            return
        fi
    fi

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(sed 's/ .*//; s/^/-/' <<<"$flags")" -- "$cur"))
        return
    fi
    _morvantile_files
}

complete -F _morvantile morvantile
