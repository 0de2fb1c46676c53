#!/bin/sh
# Usage: e2e.sh PREFIX COM1_LINK WIN_BIN LINUX_KTX
# ktx.exe under Wine on COM1 against a peer on the Linux side, both directions,
# and the files compared byte for byte. COM1 is one end of a socat pty pair
# (linked at COM1_LINK, where wine-prefix.sh mapped it); the other end is either
# the Linux ktx on the second pty, or lrzsz over pipes (lrzsz loses bytes on a
# pty: see the notes on peers). Prints one line per case and
# "N passed, N failed"; exits 1 when any case failed.
set -u
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(cd "$1" && pwd)
link=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
winbin=$(cd "$3" && pwd)
ktx=$(cd "$(dirname "$4")" && pwd)/$(basename "$4")
for tool in socat sb rb sx rx cmp; do
    command -v $tool >/dev/null 2>&1 || { echo "e2e: $tool is not installed" >&2; exit 1; }
done
[ -x "$ktx" ] || { echo "e2e: no Linux ktx at $ktx" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-e2e.XXXXXX")
socat_pid=
cleanup() {
    [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null && wait "$socat_pid" 2>/dev/null
    socat_pid=
    rm -f "$link"
}
trap 'cleanup; rm -rf "$work"' EXIT INT TERM

# Test files: empty-ish edge sizes around the packet sizes, and random data
# holding every byte value (XON, XOFF, CAN, NUL included).
mkdir -p "$work/files"
head -c 150000 /dev/urandom >"$work/files/random.bin"
head -c 1025 /dev/urandom >"$work/files/odd1025.bin"
printf 'x' >"$work/files/one.txt"
awk 'BEGIN { for (r = 0; r < 8; r++) for (b = 0; b < 256; b++) printf "%c", b }' >"$work/files/bytes.bin"

passed=0
failed=0
report() { # NAME STATUS
    if [ "$2" = 0 ]; then
        passed=$((passed + 1))
        echo "ok: $1"
    else
        failed=$((failed + 1))
        echo "FAILED: $1"
        [ -f "$work/log" ] && sed 's/^/    /' "$work/log" | tail -20
    fi
}

# Starts socat with COM1's pty linked at $link and the other side given.
start_line() {
    rm -f "$link"
    socat PTY,link="$link",rawer "$1" 2>>"$work/log" &
    socat_pid=$!
    tries=0
    while [ ! -e "$link" ]; do
        tries=$((tries + 1))
        [ $tries -gt 100 ] && { echo "no pty from socat" >>"$work/log"; return 1; }
        sleep 0.05
    done
    return 0
}

wine_ktx() { # ARGS...: ktx.exe in the work directory's "win" folder
    (cd "$work/win" && timeout 120 sh "$here/run-wine.sh" "$prefix" "$winbin/ktx.exe" "$@") >>"$work/log" 2>&1
}

# Compares the listed files of files/ with those in DIR. An XMODEM receiver
# keeps the fill of the last packet: the file is the original and then 0x1A up
# to a multiple of 128.
same_files() { # PROTOCOL DIR FILE...
    protocol=$1 dir=$2
    shift 2
    for f in "$@"; do
        if [ "${protocol#ymodem}" != "$protocol" ]; then
            cmp -s "$work/files/$f" "$dir/$f" && continue
        else
            size=$(wc -c <"$work/files/$f")
            padded=$(( (size + 127) / 128 * 128 ))
            if [ -f "$dir/$f" ] && [ "$(wc -c <"$dir/$f")" = $padded ] &&
                cmp -s -n "$size" "$work/files/$f" "$dir/$f" &&
                [ -z "$(tail -c $((padded - size)) "$dir/$f" | tr -d '\032')" ]; then
                continue
            fi
        fi
        echo "$f differs or is missing in $dir" >>"$work/log"
        return 1
    done
    return 0
}

fresh() {
    rm -rf "$work/win" "$work/linux" "$work/log"
    mkdir -p "$work/win" "$work/linux"
    cp "$work/files/"* "$work/win/"
    cp "$work/files/"* "$work/linux/"
    mkdir -p "$work/win/in" "$work/linux/in"
}

# ---- ktx.exe against the Linux ktx on the other pty of the pair

case_ktx() { # NAME DIRECTION PROTOCOL FILE...
    name=$1 direction=$2 protocol=$3
    shift 3
    fresh
    start_line "PTY,link=$work/peer,rawer" || { report "$name" 1; cleanup; return; }
    if [ "$direction" = send ]; then
        timeout 120 "$ktx" recv -q --timeout 20 -l "$work/peer" -P "$protocol" -d "$work/linux/in" \
            $( [ "${protocol#ymodem}" = "$protocol" ] && echo "$1" ) >>"$work/log" 2>&1 &
        peer=$!
        wine_ktx send -q -l COM1 -P "$protocol" "$@"
        status=$?
        wait $peer || status=1
        [ $status = 0 ] && same_files "$protocol" "$work/linux/in" "$@" || status=1
    else
        (cd "$work/linux" && timeout 120 "$ktx" send -q -l "$work/peer" -P "$protocol" "$@") >>"$work/log" 2>&1 &
        peer=$!
        if [ "${protocol#ymodem}" = "$protocol" ]; then
            wine_ktx recv -q --timeout 20 -l COM1 -P "$protocol" -d in "$1"
        else
            wine_ktx recv -q --timeout 20 -l COM1 -P "$protocol" -d in
        fi
        status=$?
        wait $peer || status=1
        [ $status = 0 ] && same_files "$protocol" "$work/win/in" "$@" || status=1
    fi
    cleanup
    report "$name" $status
}

# ---- ktx.exe against lrzsz over pipes

case_lrzsz() { # NAME PEER_COMMAND DIRECTION PROTOCOL FILE...
    name=$1 command=$2 direction=$3 protocol=$4
    shift 4
    fresh
    start_line "SYSTEM:cd '$work/linux/in' && exec $command,pipes" || { report "$name" 1; cleanup; return; }
    if [ "$direction" = send ]; then
        wine_ktx send -q -l COM1 -P "$protocol" "$@"
    else
        wine_ktx recv -q --timeout 20 -l COM1 -P "$protocol" -d in
    fi
    status=$?
    # lrzsz ends by itself once the batch is over; give it a moment to finish.
    tries=0
    while kill -0 "$socat_pid" 2>/dev/null && [ $tries -lt 100 ]; do
        tries=$((tries + 1))
        sleep 0.05
    done
    if [ "$direction" = send ]; then
        [ $status = 0 ] && same_files "$protocol" "$work/linux/in" "$@" || status=1
    else
        [ $status = 0 ] && same_files "$protocol" "$work/win/in" random.bin bytes.bin || status=1
    fi
    cleanup
    report "$name" $status
}

# ---- ktx.exe on "-" (standard input and output) with lrzsz over pipes: socat
# joins the two programs. Wine is started directly, since run-wine.sh would
# change the line's bytes (it takes out CRs).

case_stdio() { # NAME DIRECTION
    name=$1 direction=$2
    fresh
    if [ "$direction" = send ]; then
        (cd "$work/win" && WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all timeout 120 socat \
            EXEC:"wine $winbin/ktx.exe send -q -l - -P ymodem random.bin bytes.bin",pipes \
            SYSTEM:"cd '$work/linux/in' && exec rb -q -y",pipes) >>"$work/log" 2>&1
        status=$?
        [ $status = 0 ] && same_files ymodem "$work/linux/in" random.bin bytes.bin || status=1
    else
        (cd "$work/win" && WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all timeout 120 socat \
            SYSTEM:"cd '$work/linux' && exec sb -q random.bin bytes.bin",pipes \
            EXEC:"wine $winbin/ktx.exe recv -q --timeout 20 -l - -d in",pipes) >>"$work/log" 2>&1
        status=$?
        [ $status = 0 ] && same_files ymodem "$work/win/in" random.bin bytes.bin || status=1
    fi
    report "$name" $status
}

start=$(date +%s)
case_ktx "ktx.exe sends YMODEM to ktx" send ymodem random.bin odd1025.bin one.txt bytes.bin
case_ktx "ktx.exe sends YMODEM-G to ktx" send ymodem-g random.bin bytes.bin
case_ktx "ktx.exe sends XMODEM-1K to ktx" send xmodem-1k random.bin
case_ktx "ktx sends YMODEM to ktx.exe" recv ymodem random.bin odd1025.bin one.txt bytes.bin
case_ktx "ktx sends XMODEM-CRC to ktx.exe" recv xmodem-crc odd1025.bin
case_lrzsz "ktx.exe sends YMODEM to rb" "rb -q -y" send ymodem random.bin bytes.bin
# The sender starts first (it waits for the receiver's 'C'), as lrzsz wants.
cp "$work/files/random.bin" "$work/files/bytes.bin" "$work/linux/in/" 2>/dev/null
case_lrzsz "sb sends YMODEM to ktx.exe" "sb -q -k '$work/files/random.bin' '$work/files/bytes.bin'" recv ymodem
case_stdio "ktx.exe sends YMODEM on - to rb" send
case_stdio "sb sends YMODEM to ktx.exe on -" recv
echo "e2e: $(($(date +%s) - start)) s"
echo "$passed passed, $failed failed"
[ $failed = 0 ]
