#!/usr/bin/env bash
# Resident memory a tmux pane takes to hold the same bytes as bench/vt_memory:
# for each stream, a tmux server with history-limit 20000 runs `cat` on it in
# a detached pane of the same size; its RSS less that of an idle server (the
# same pane after `cat` of nothing) is what the pane holds.
#
#   bench/vt_memory_tmux.sh DIR [COLS ROWS]
#
# DIR holds seq.bin and coloured.bin, written by `vt_memory --write DIR`.
set -euo pipefail
dir=$1
cols=${2:-200}
rows=${3:-50}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'set -g status off\nset -g history-limit 20000\n' >"$work/conf"
: >"$work/empty.bin"

# Server RSS in KiB once the pane has shown the file.
server_rss() {
  local sock="$work/sock.$RANDOM" pid rss
  tmux -S "$sock" -f "$work/conf" new-session -d -x "$cols" -y "$rows" \
    "cat '$1'; tmux -S '$sock' wait-for -S shown; sleep 600"
  tmux -S "$sock" wait-for shown
  sleep 1
  pid=$(tmux -S "$sock" display-message -p '#{pid}')
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  tmux -S "$sock" kill-server
  echo "$rss"
}

idle=$(server_rss "$work/empty.bin")
echo "tmux $(tmux -V | cut -d' ' -f2), ${cols}x${rows}, idle server $(awk -v k="$idle" 'BEGIN {printf "%.2f", k / 1024}') MiB"
for stream in seq coloured; do
  rss=$(server_rss "$dir/$stream.bin")
  awk -v n="$stream" -v k="$rss" -v i="$idle" 'BEGIN {printf "%-9s pane RSS +%7.2f MiB\n", n, (k - i) / 1024}'
done
