#!/bin/sh
# Usage: run-wine.sh PREFIX PROGRAM [ARGS...]
# Runs a Windows program under Wine in the prefix PREFIX (made by
# wine-prefix.sh), headless and quiet, with the CR the Windows C runtime puts
# before each LF taken out of its output. Exits with the program's status.
# CMake uses it as the cross-compiling emulator, so ctest runs the Windows test
# programs through it.
set -u
prefix=$1
shift
case "$prefix" in /*) ;; *) prefix=$(pwd)/$prefix ;; esac
if [ ! -f "$prefix/system.reg" ]; then
    echo "run-wine: no Wine prefix at $prefix (make it with win/wine-prefix.sh)" >&2
    exit 1
fi
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY
status=$(mktemp "${TMPDIR:-/tmp}/run-wine.XXXXXX")
{ wine "$@" 2>&1; echo $? >"$status"; } | tr -d '\r'
code=$(cat "$status")
rm -f "$status"
exit "${code:-1}"
