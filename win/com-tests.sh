#!/bin/sh
# Usage: com-tests.sh PREFIX COM1_LINK PROGRAM [ARGS...]
# Runs a Windows test program whose COM1 is a pty that echoes every byte back:
# socat makes the pty, links it at COM1_LINK (where wine-prefix.sh mapped COM1)
# and loops what it reads back into it (through a pipe of its own). The link is removed afterwards, so COM1
# opens nothing outside this script.
set -u
here=$(dirname "$0")
prefix=$1
link=$2
shift 2
command -v socat >/dev/null 2>&1 || { echo "com-tests: socat is not installed" >&2; exit 1; }
rm -f "$link"
# -b 4096: socat reads a block, then writes it into its own pipe, which only
# socat itself drains. With the default 8 KiB block it can block writing into a
# pipe with less room than that while the pty side keeps it from reading the
# pipe: the echo deadlocks. A block of one page always fits once the pipe
# reports itself writable.
socat -b 4096 PTY,link="$link",rawer PIPE &
socat_pid=$!
trap 'kill $socat_pid 2>/dev/null; wait $socat_pid 2>/dev/null; rm -f "$link"' EXIT INT TERM
tries=0
while [ ! -e "$link" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 100 ]; then
        echo "com-tests: socat made no pty at $link" >&2
        exit 1
    fi
    sleep 0.05
done
sh "$here/run-wine.sh" "$prefix" "$@"
