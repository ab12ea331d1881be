#!/bin/bash
# Every option the programs accept is documented in their manual pages and
# offered by their completions, and nothing documented or offered is unknown
# to the programs.
#
#   check-options.sh <murl> <murl-server> <source dir>
set -u
murl=$1 server=$2 src=$3
fail=0
report() {
  echo "FAIL: $*" >&2
  fail=1
}

# Option names from the programs' own help listings.
client_opts=$("$murl" -h 2>&1 </dev/null | sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p' | sort -u)
server_opts=$("$server" --help 2>&1 | sed -n 's/^  --\([a-z][a-z-]*\).*/\1/p' | sort -u)
[[ $(wc -w <<<"$client_opts") -ge 10 ]] || report "could not read murl -h: $client_opts"
[[ $(wc -w <<<"$server_opts") -ge 5 ]] || report "could not read murl-server --help: $server_opts"

# Names as the manual pages list them (.TP entries \-name / \-\-name).
man_client=$(sed -n 's/^\.B[IR]* \\-\([a-z][a-z\\-]*\).*/\1/p' "$src/man/murl.1" |
  sed 's/\\-/-/g' | grep -v '^h$\|^help$' | sort -u)
# The client's SYNOPSIS names every option too (-h aside).
synopsis_client=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$src/man/murl.1" |
  sed -n 's/^\.[BIR]* \[* *\\-\([a-z][a-z\\-]*\).*/\1/p' | sed 's/\\-/-/g' |
  grep -v '^h$\|^help$' | sort -u)
man_server=$(sed -n 's/^\.B[IR]* \\-\\-\([a-z][a-z\\-]*\).*/\1/p' "$src/man/murl-server.1" |
  sed 's/\\-/-/g; s/=.*//' | grep -v '^help$' | sort -u)

# Names as the completions offer them.
bash_client=$(sed -n "s/^ *local \(with_value\|flags\)='\(.*\)'/\2/p" "$src/completions/murl.bash" |
  tr ' ' '\n' | grep -v '^h$\|^help$' | sed '/^$/d' | sort -u)
zsh_client=$(sed -n "s/^    '\([a-z-]*\)|.*/\1/p" "$src/completions/_murl" | sort -u)
bash_server=$(sed -n "/^ *local with_value=/,/'$/p; /^ *local flags=/p" "$src/completions/murl-server.bash" |
  sed "s/.*=' *//; s/'//" | tr ' ' '\n' | grep -v '^help$' | sed '/^$/d' | sort -u)
zsh_server=$(grep -o -- "--[a-z-]*[=[]" "$src/completions/_murl-server" | sed 's/^--//; s/[=[]$//' |
  grep -v '^help$' | sort -u)

same() {  # same <what> <expected list> <actual list>
  local missing extra
  missing=$(comm -23 <(echo "$2") <(echo "$3") | tr '\n' ' ')
  extra=$(comm -13 <(echo "$2") <(echo "$3") | tr '\n' ' ')
  [[ -z $missing ]] || report "$1 lacks: $missing"
  [[ -z $extra ]] || report "$1 has unknown options: $extra"
}
client_opts=$(grep -v '^h$\|^help$' <<<"$client_opts")
server_opts=$(grep -v '^help$' <<<"$server_opts")
same "man/murl.1" "$client_opts" "$man_client"
same "man/murl.1 SYNOPSIS" "$client_opts" "$synopsis_client"
same "completions/murl.bash" "$client_opts" "$bash_client"
same "completions/_murl" "$client_opts" "$zsh_client"
same "man/murl-server.1" "$server_opts" "$man_server"
same "completions/murl-server.bash" "$server_opts" "$bash_server"
same "completions/_murl-server" "$server_opts" "$zsh_server"
exit $fail
