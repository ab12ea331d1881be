#!/bin/bash
# Drives the bash completion function the way bash does (COMP_WORDS and
# COMP_CWORD set, COMPREPLY read back) over a table of command lines.
set -u
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=/dev/null
source "${1:-$here/../../completions/murl.bash}"

cfg=$(mktemp -d)
trap 'rm -rf "$cfg"' EXIT
touch "$cfg/client_0001000_001.json" "$cfg/client_0023456_012.json" "$cfg/client_0001000_007.json"

fail=0
# expect "<words separated by |>" "<expected candidates, sorted, space separated>"
expect() {
  local IFS='|'
  read -r -a COMP_WORDS <<<"$1"
  IFS=$' \t\n'
  # A trailing "|" means the word being completed is empty.
  [[ $1 == *'|' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _murl
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ')
  got=${got% }
  if [[ $got != "$2" ]]; then
    echo "FAIL: [$1] got [$got] want [$2]" >&2
    fail=1
  fi
}

COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
expect 'murl|-s' '-secret -server -server-idx -shell -ssh'
expect 'murl|--no' '--no-knock'
expect 'murl|-f' '-force-tpm -fresh-keys'
expect 'murl|-shell|' 'bash vesh'
expect 'murl|--pqc|h' 'hybrid'
expect 'murl|-shell|=|' 'bash vesh'
expect 'murl|-shell|=' 'bash vesh'
expect 'murl|-pqc|=|p' 'pq-only'
expect 'murl|-fresh-keys|' 'any auto require'
expect 'murl|-fresh-keys|=|r' 'require'
expect 'murl|-no-knock|-u' '-user-idx'
expect 'murl|-server-idx|1000|-u' '-user-idx'
expect 'murl|-server-idx|=|1000|-u' '-user-idx'
expect "murl|-config-dir|$cfg|-server-idx|" '1000 23456'
expect "murl|-config-dir|=|$cfg|-user-idx|" '1 12 7'
expect 'murl|-secret|' ''
# The username ends option parsing, and so does "--".
expect 'murl|alice|-' ''
expect 'murl|-server-idx|1000|alice|-' ''
expect 'murl|--|-' ''
# Without "=" in COMP_WORDBREAKS the whole "-opt=value" is one word.
COMP_WORDBREAKS=$' \t\n"\'><;|&(:'
expect 'murl|-pqc=a' '-pqc=auto'
expect "murl|-config-dir=$cfg|-server-idx|2" '23456'
exit $fail
