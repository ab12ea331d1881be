#!/bin/bash
# Loads the zsh completion into a real interactive zsh inside tmux, presses
# Tab on a few command lines and reads the screen back.
set -u
here=$(cd "$(dirname "$0")" && pwd)
compdir=${1:-$here/../../completions}
command -v zsh >/dev/null && command -v tmux >/dev/null || exit 77  # skipped

tmp=$(mktemp -d)
sock=murl-zsh-$$
trap 'tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$tmp"' EXIT
mkdir "$tmp/cfg"
touch "$tmp/cfg/client_0001000_001.json" "$tmp/cfg/client_0023456_012.json"
cat >"$tmp/.zshrc" <<RC
PS1='> '
fpath=($compdir \$fpath)
autoload -U compinit && compinit -u -D
RC
tmux -L "$sock" new-session -d -x 160 -y 40 \
  "env -i HOME=$tmp ZDOTDIR=$tmp TERM=xterm zsh --no-globalrcs -i"

screen() { tmux -L "$sock" capture-pane -p; }
# wait_for <grep -E pattern>: polls the screen for up to 10 s.
wait_for() {
  local i
  for ((i = 0; i < 100; i++)); do
    screen | grep -qE -- "$1" && return 0
    sleep 0.1
  done
  return 1
}
fail=0
# try <typed text> <pattern expected on screen after Tab>
try() {
  tmux -L "$sock" send-keys C-u C-l
  wait_for '^> ?$' || { echo "FAIL: no prompt" >&2; fail=1; return; }
  tmux -L "$sock" send-keys -l "$1"
  tmux -L "$sock" send-keys Tab
  if ! wait_for "$2"; then
    echo "FAIL: [$1<Tab>] expected /$2/ on screen:" >&2
    screen >&2
    fail=1
  fi
}

wait_for '^>' || { echo "FAIL: zsh did not start" >&2; exit 1; }
try 'murl -pq' '^-pqc +-- Post-quantum connection keys'
try 'murl -pqc=' 'auto +hybrid +pq-only'
try 'murl -fresh-keys=' 'any +auto +require'
try 'murl -shell ' 'bash +vesh'
try 'murl -s' '-server-idx +-- Server index'
try "murl -config-dir=$tmp/cfg -server-idx " '1000 +23456'
try "murl -config-dir $tmp/cfg -user-idx 1" "user-idx 1$"

# After the username nothing is an option: Tab offers nothing, and the
# sentinel typed after it lands right behind the dash.
tmux -L "$sock" send-keys C-u C-l
wait_for '^> ?$'
tmux -L "$sock" send-keys -l 'murl alice -'
tmux -L "$sock" send-keys Tab
tmux -L "$sock" send-keys -l 'Z'
if ! wait_for '^> murl alice -Z$' || screen | grep -q -- '-server'; then
  echo "FAIL: options offered after the username:" >&2
  screen >&2
  fail=1
fi
exit $fail
