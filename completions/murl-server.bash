# bash completion for murl-server                          -*- shell-script -*-
#
# Self-contained: it works with or without the bash-completion package. All
# options are GNU-style long options with their value after "=".

_murl_server()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local with_value='config server-idx enrolment-dir users knock-listen shell-listen secret-file passphrase-file
        mnemonic-file login-password-file user use-pam permit-root-login knock-window handshake-timeout
        max-sessions max-sessions-per-address max-knocks-per-address shell command pass-env padding
        ready connkey resume-buffer detach-timeout privsep-user'
    local flags='check-config no-knock no-ctrl no-pq prompt-mnemonic stop-sessions help'
    local opt value
    COMPREPLY=()

    # "--opt=value" is one word, or three ("--opt" "=" "value") when "=" is
    # in COMP_WORDBREAKS, as it is by default.
    if [[ $cur == --*=* ]]; then
        opt=${cur%%=*}
        value=${cur#*=}
    elif [[ $cur == = && $prev == --* ]]; then
        opt=$prev
        value=
    elif [[ $prev == = && ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
        opt=${COMP_WORDS[COMP_CWORD - 2]}
        value=$cur
    fi
    if [[ -n ${opt-} ]]; then
        case ${opt#--} in
            enrolment-dir) mapfile -t COMPREPLY < <(compgen -d -- "$value") ;;
            config | secret-file | passphrase-file | mnemonic-file | login-password-file | shell) mapfile -t COMPREPLY < <(compgen -f -- "$value") ;;
            padding) mapfile -t COMPREPLY < <(compgen -W 'accept legacy 256 1024 4096' -- "$value") ;;
            ready) mapfile -t COMPREPLY < <(compgen -W 'combined separate' -- "$value") ;;
            use-pam | permit-root-login) mapfile -t COMPREPLY < <(compgen -W 'yes no' -- "$value") ;;
            connkey) mapfile -t COMPREPLY < <(compgen -W 'off offer require require-v2 require-v3' -- "$value") ;;
            pass-env) mapfile -t COMPREPLY < <(compgen -e -- "$value") ;;
            privsep-user) mapfile -t COMPREPLY < <(compgen -u -- "$value") ;;
        esac
        if [[ $cur == --*=* && $COMP_WORDBREAKS != *=* ]]; then
            COMPREPLY=("${COMPREPLY[@]/#/$opt=}")
        fi
        return 0
    fi

    if [[ $cur == -* || -z $cur ]]; then
        local all=() o
        for o in $with_value; do all+=("--$o="); done
        for o in $flags; do all+=("--$o"); done
        mapfile -t COMPREPLY < <(compgen -W "${all[*]}" -- "$cur")
        # No space after "--opt=": the value follows directly.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
    fi
    return 0
} &&
    complete -F _murl_server murl-server

# ex: filetype=sh
