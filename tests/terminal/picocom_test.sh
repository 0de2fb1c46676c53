#!/bin/sh
# ktx as picocom's send and receive commands, the way a user sets it up:
#   picocom --send-cmd 'ktx send -l - -q' --receive-cmd 'ktx recv -l - -q' PORT
# picocom runs in a detached tmux session on one end of a socat pty pair, its
# keys are typed with tmux send-keys and its screen is read with capture-pane;
# a second ktx runs on the other end. A batch of two files goes each way and
# must arrive byte for byte, with exit status 0 on both ends.
#
# Usage: picocom_test.sh KTX
# Exit status: 0 passed, 1 failed, 77 skipped (picocom, tmux or socat missing).
set -u

ktx_real=${1:?usage: picocom_test.sh KTX}
case $ktx_real in /*) ;; *) ktx_real=$(pwd)/$ktx_real ;; esac

missing=""
for tool in picocom tmux socat; do
    command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [ -n "$missing" ]; then
    echo "SKIP: not installed:$missing (apt-get install picocom tmux socat)"
    exit 77
fi
[ -x "$ktx_real" ] || { echo "FAIL: $ktx_real is not an executable" >&2; exit 1; }

# Each wait on the other programs gives up after this many seconds, so that a
# hang fails the test instead of running into CTest's timeout.
bound=30

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ktx-picocom.XXXXXX") || exit 1
# picocom splits its commands and the typed file names at spaces, and the
# names are typed into its prompt, so every path used must be plain.
case $tmp in
    *[!A-Za-z0-9/._-]*) echo "FAIL: temporary directory $tmp has characters picocom would split" >&2
                        rmdir "$tmp"; exit 1 ;;
esac

sock=$tmp/tmux.sock
session=picocom
socat_pid=""
peer_pid=""
picocom_pid=""

# Ends every process the test started, whatever state the test stopped in.
cleanup() {
    [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null
    # picocom's own child (the running ktx), found before picocom goes.
    kids=""
    [ -n "$picocom_pid" ] && kids=$(pgrep -P "$picocom_pid" 2>/dev/null)
    tmux -S "$sock" kill-server 2>/dev/null
    # picocom ignores the hang-up of its terminal, and one blocked reading the
    # port does not act on SIGTERM either, so it gets SIGKILL if it lingers.
    pids="$picocom_pid $kids"
    for p in $pids; do kill "$p" 2>/dev/null; done
    i=0
    while [ "$i" -lt 30 ]; do
        alive=""
        for p in $pids; do kill -0 "$p" 2>/dev/null && alive="$alive $p"; done
        [ -z "$alive" ] && break
        sleep 0.1
        i=$((i + 1))
    done
    for p in $pids; do kill -9 "$p" 2>/dev/null; done
    [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null
    [ -n "$peer_pid" ] && wait "$peer_pid" 2>/dev/null
    [ -n "$socat_pid" ] && wait "$socat_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' HUP INT PIPE TERM

pane() {
    tmux -S "$sock" capture-pane -p -J -S - -t "$session" 2>/dev/null
}

fail() {
    echo "FAIL: $*" >&2
    echo "--- picocom's screen:" >&2
    pane | sed '/^$/d' >&2
    for log in "$tmp"/peer-*.log "$tmp/socat.log"; do
        [ -s "$log" ] && { echo "--- $log:" >&2; cat "$log" >&2; }
    done
    exit 1
}

# Waits until the text occurs on at least N lines of picocom's screen.
wait_pane() {
    text=$1 n=$2
    end=$(( $(date +%s) + bound ))
    while :; do
        have=$(pane | grep -cF -- "$text")
        [ "$have" -ge "$n" ] && return 0
        if [ "$(tmux -S "$sock" display-message -p -t "$session" '#{pane_dead}' 2>/dev/null)" = 1 ]; then
            fail "picocom ended while waiting for \"$text\""
        fi
        [ "$(date +%s)" -ge "$end" ] && fail "no \"$text\" (line $n) on picocom's screen after ${bound}s"
        sleep 0.1
    done
}

# The Nth "*** exit status: ... ***" line picocom printed after its command,
# empty while that command runs.
command_status() {
    pane | grep -F '*** exit status:' | sed -n "$1p"
}

# Waits for the background peer to end and returns its exit status. A failure
# of picocom's command (the Nth) ends the wait at once: its peer would only
# wait out its own timeout.
wait_peer() {
    end=$(( $(date +%s) + bound ))
    while kill -0 "$peer_pid" 2>/dev/null; do
        status=$(command_status "$1")
        [ -n "$status" ] && [ "$status" != "*** exit status: 0 ***" ] &&
            fail "picocom's command ended with \"$status\" while ktx on the other end ran"
        [ "$(date +%s)" -ge "$end" ] && fail "ktx on the other end still running after ${bound}s"
        sleep 0.1
    done
    wait "$peer_pid"
    rc=$?
    peer_pid=""
    return $rc
}

check_command_status() {
    line=$(command_status "$1")
    [ "$line" = "*** exit status: 0 ***" ] || fail "picocom's $2 command ended with \"$line\""
}

# Both directories hold exactly the files sent, with the same bytes.
check_received() {
    from=$1 to=$2
    got=$(cd "$to" && ls -A)
    want=$(printf 'big.bin\nsmall.bin')
    [ "$got" = "$want" ] || fail "$to holds \"$(echo "$got" | tr "\n" " ")\", not big.bin and small.bin"
    for f in big.bin small.bin; do
        cmp "$from/$f" "$to/$f" || fail "$to/$f differs from what was sent"
    done
}

mkdir "$tmp/bin" "$tmp/home" "$tmp/send" "$tmp/got-peer" "$tmp/got-picocom"
# picocom splits its commands at spaces, so ktx is run by a plain path even
# when the build tree's path has spaces in it.
ln -s "$ktx_real" "$tmp/bin/ktx"
ktx=$tmp/bin/ktx
# Sizes that are not multiples of a packet, so that padding left on a
# received file or a short last block shows as a difference.
head -c 20000 /dev/urandom >"$tmp/send/big.bin"
head -c 3001 /dev/urandom >"$tmp/send/small.bin"

socat -d -d "pty,raw,echo=0,link=$tmp/A" "pty,raw,echo=0,link=$tmp/B" \
    </dev/null >/dev/null 2>"$tmp/socat.log" &
socat_pid=$!
# Both ptys exist once socat says it moves data between them.
end=$(( $(date +%s) + bound ))
until grep -q 'starting data transfer loop' "$tmp/socat.log" 2>/dev/null; do
    kill -0 "$socat_pid" 2>/dev/null || fail "socat ended"
    [ "$(date +%s)" -ge "$end" ] && fail "socat made no pty pair in ${bound}s"
    sleep 0.1
done

# picocom runs its receive command in its own directory, so it starts in the
# directory the received files belong in. HOME is the test's own, since
# picocom keeps the history of its prompt there.
cat >"$tmp/picocom.sh" <<EOF
#!/bin/sh
cd "$tmp/got-picocom" || exit 1
HOME=$tmp/home exec picocom -b 115200 \\
    --send-cmd '$ktx send -l - -q' --receive-cmd '$ktx recv -l - -q' "$tmp/A"
EOF
# A tmux of its own (its own socket, no user configuration); the pane stays
# after picocom ends so that a failure can still show its last screen.
printf 'set -g remain-on-exit on\nset -g history-limit 5000\n' >"$tmp/tmux.conf"
tmux -S "$sock" -f "$tmp/tmux.conf" new-session -d -s "$session" -x 200 -y 50 \
    "sh $tmp/picocom.sh" </dev/null || fail "tmux could not start"
picocom_pid=$(tmux -S "$sock" display-message -p -t "$session" '#{pane_pid}')
wait_pane "Terminal ready" 1

# picocom to the other end. The other end's receiver starts only once
# picocom's prompt is up: picocom hands the port to its command in blocking
# mode and, after the command, acts on the port's readiness seen at the key
# press; a receiver's 'C' arriving with the key would then leave picocom
# blocked reading a port its command has emptied.
tmux -S "$sock" send-keys -t "$session" C-a C-s
wait_pane "*** file:" 1
"$ktx" recv -l "$tmp/B" -d "$tmp/got-peer" -P ymodem -q --timeout "$bound" \
    </dev/null >/dev/null 2>"$tmp/peer-recv.log" &
peer_pid=$!
tmux -S "$sock" send-keys -t "$session" -l "$tmp/send/big.bin $tmp/send/small.bin"
tmux -S "$sock" send-keys -t "$session" Enter
wait_pane "\$ $ktx send -l - -q $tmp/send/big.bin $tmp/send/small.bin" 1
wait_peer 1
rc=$?
[ $rc -eq 0 ] || fail "ktx recv on the other end exited with $rc"
wait_pane "*** exit status:" 1
check_command_status 1 send
check_received "$tmp/send" "$tmp/got-peer"

# The other end to picocom: an empty line at the prompt runs the receive
# command with no argument, and the names come from the batch.
tmux -S "$sock" send-keys -t "$session" C-a C-r
wait_pane "*** file:" 2
"$ktx" send -l "$tmp/B" -d "$tmp/send" -P ymodem -q --start-timeout "$bound" big.bin small.bin \
    </dev/null >/dev/null 2>"$tmp/peer-send.log" &
peer_pid=$!
tmux -S "$sock" send-keys -t "$session" Enter
wait_pane "\$ $ktx recv -l - -q" 1
wait_peer 2
rc=$?
[ $rc -eq 0 ] || fail "ktx send on the other end exited with $rc"
wait_pane "*** exit status:" 2
check_command_status 2 receive
check_received "$tmp/send" "$tmp/got-picocom"

echo "PASS: a batch each way between picocom's ktx commands and ktx on the other end"
exit 0
