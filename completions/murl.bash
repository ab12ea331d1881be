# bash completion for murl                                 -*- shell-script -*-
#
# Self-contained: it works with or without the bash-completion package.
# Options take one or two leading dashes and their value either as the next
# word or after "="; option parsing stops at the first word that is not an
# option (the username) or after "--".

_murl_config_dir()
{
    # The -config-dir given earlier on the line, or the default.
    local i w dir=config/murl-client
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case $w in
            -config-dir | --config-dir)
                dir=${COMP_WORDS[i + 1]}
                # "-config-dir=dir" split at "=" by COMP_WORDBREAKS.
                [[ $dir == = ]] && dir=${COMP_WORDS[i + 2]}
                ;;
            -config-dir=* | --config-dir=*) dir=${w#*=} ;;
        esac
    done
    printf '%s\n' "$dir"
}

_murl_indices()
{
    # Indices of the bootstrap files already in the configuration directory:
    # client_<server>_<user>.json. $1 is 1 for servers, 2 for users.
    local dir f n
    dir=$(_murl_config_dir)
    for f in "$dir"/client_[0-9]*_[0-9]*.json; do
        [[ -e $f ]] || continue
        f=${f##*/client_}
        f=${f%.json}
        if [[ $1 == 1 ]]; then n=${f%%_*}; else n=${f##*_}; fi
        # Strip the zero padding: 0001000 -> 1000.
        n=$((10#$n))
        printf '%s\n' "$n"
    done | sort -un
}

_murl_values()
{
    # Candidate values for option $1 matching prefix $2.
    local opt=${1#-}
    opt=${opt#-}
    case $opt in
        shell) compgen -W 'vesh bash' -- "$2" ;;
        pqc) compgen -W 'auto hybrid pq-only' -- "$2" ;;
        fresh-keys) compgen -W 'auto require any' -- "$2" ;;
        escape-char) compgen -W '~ none' -- "$2" ;;
        config-dir) compgen -d -- "$2" ;;
        enrol) compgen -f -- "$2" ;;
        server-idx) compgen -W "$(_murl_indices 1)" -- "$2" ;;
        user-idx) compgen -W "$(_murl_indices 2)" -- "$2" ;;
        padding) compgen -W '0 64 128 256 512 1024 4096' -- "$2" ;;
        keepalive) compgen -W '0 5 15 30 60' -- "$2" ;;
        reconnect-timeout) compgen -W '0 60 600' -- "$2" ;;
        knock-wait) compgen -W '0 1 2 5' -- "$2" ;;
        server | ssh) compgen -A hostname -- "$2" ;;
    esac
}

_murl()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local with_value='server ssh shell padding keepalive reconnect-timeout knock-wait pqc fresh-keys server-idx user-idx secret passphrase config-dir escape-char enrol'
    local flags='browser-auth no-knock insecure debug quiet force-tpm version h help'
    local i w name
    COMPREPLY=()

    # Nothing is an option any more after the username or "--".
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        [[ $w == -- ]] && return 0
        if [[ $w == -* ]]; then
            name=${w#-}
            name=${name#-}
            [[ $name == *=* ]] && continue
            if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                # "-opt=value" split at "=" by COMP_WORDBREAKS.
                ((i += 2))
            elif [[ " $with_value " == *" $name "* ]]; then
                ((i++))
            fi
            continue
        fi
        return 0
    done

    # A value after "-opt=".
    if [[ $cur == -*=* ]]; then
        local opt=${cur%%=*}
        mapfile -t COMPREPLY < <(_murl_values "$opt" "${cur#*=}")
        # bash splits words at "=" only when it is in COMP_WORDBREAKS.
        if [[ $COMP_WORDBREAKS != *=* ]]; then
            COMPREPLY=("${COMPREPLY[@]/#/$opt=}")
        fi
        return 0
    fi
    if [[ $cur == = && $prev == -* ]]; then
        mapfile -t COMPREPLY < <(_murl_values "$prev" "")
        return 0
    fi
    if [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == -* ]]; then
        mapfile -t COMPREPLY < <(_murl_values "${COMP_WORDS[COMP_CWORD - 2]}" "$cur")
        return 0
    fi

    # A value as the next word.
    if [[ $prev == -* && $prev != *=* ]]; then
        name=${prev#-}
        name=${name#-}
        if [[ " $with_value " == *" $name "* ]]; then
            mapfile -t COMPREPLY < <(_murl_values "$prev" "$cur")
            return 0
        fi
    fi

    if [[ $cur == -* ]]; then
        local dash=-
        [[ $cur == --* ]] && dash=--
        local all=() o
        for o in $with_value $flags; do all+=("$dash$o"); done
        mapfile -t COMPREPLY < <(compgen -W "${all[*]}" -- "$cur")
    fi
    return 0
} &&
    complete -F _murl murl

# ex: filetype=sh
