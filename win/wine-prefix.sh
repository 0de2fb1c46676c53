#!/bin/sh
# Usage: wine-prefix.sh PREFIX COM1_PATH
# Makes a fresh 32-bit Wine prefix at PREFIX (removing any earlier one) for the
# Windows tests, and maps COM1 to COM1_PATH through HKLM\Software\Wine\Ports -
# the only way the tests map a port. COM1_PATH is where the tests' socat puts
# the link to its pty; while no socat runs, COM1 opens nothing.
#
# Wine also maps the system's /dev/ttyS* to the next free COM numbers (here
# COM2 onwards); the tests open COM1 only, and this script checks that COM1 is
# the path given and never a /dev/ttyS* device.
set -eu
prefix=$1
com1=$2
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
    echo "wine-prefix: Wine is not installed: run 'make deps' (packages in scripts/deps/windows.txt)" >&2
    exit 1
fi
case "$com1" in /dev/ttyS*) echo "wine-prefix: refusing to map COM1 to $com1" >&2; exit 1 ;; esac
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko: the tests are console programs, and their installers would
# only slow the first start.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
[ -d "$prefix" ] && wineserver -k >/dev/null 2>&1 || true
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
wineboot -i >/dev/null 2>&1 || { echo "wine-prefix: wineboot failed for $prefix" >&2; exit 1; }
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$com1" /f >/dev/null 2>&1
# The ports are read when the server starts: restart it, and start a program so
# the mapping is made.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
wine cmd /c exit 0 >/dev/null 2>&1 || true
target=$(readlink "$prefix/dosdevices/com1" 2>/dev/null || true)
if [ "$target" != "$com1" ]; then
    echo "wine-prefix: COM1 is mapped to '$target', not '$com1'" >&2
    exit 1
fi
echo "wine-prefix: $prefix ready, COM1 -> $com1"
