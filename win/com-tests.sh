#!/bin/sh
# Usage: com-tests.sh PREFIX COM1_LINK PROGRAM [ARGS...]
# Runs a Windows test program whose COM1 is a pty that echoes every byte back:
# socat makes the pty, links it at COM1_LINK (where wine-prefix.sh mapped COM1)
# and loops what it reads back into it. The link is removed afterwards, so COM1
# opens nothing outside this script.
set -u
here=$(dirname "$0")
prefix=$1
link=$2
shift 2
command -v socat >/dev/null 2>&1 || { echo "com-tests: socat is not installed" >&2; exit 1; }
rm -f "$link"
socat PTY,link="$link",rawer PIPE &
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
