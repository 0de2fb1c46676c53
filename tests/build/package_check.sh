#!/bin/sh
# Usage: package_check.sh PACKAGE_DIR
# The Debian packages of `make package`: lintian finds no error in them; their
# contents, unpacked together into a private root (never the system's
# directories), work: ktx moves a file over the virtual line with the packaged
# libraries, its manual page renders, a C program builds against the
# development package by pkg-config and runs, and the Python package of this
# tree loads the packaged library. Then, as root and only when none of these
# packages is installed, they are installed with apt-get, the same is done with
# the installed copy (found by the system's loader, man and pkg-config alone),
# and they are removed again. A system that has any of them installed keeps its
# copy untouched, and so does a user who is not root: that step is skipped
# with a line that says why.
set -eu
dir=$1
debs=$(ls "$dir"/*.deb 2>/dev/null) || true
[ -n "$debs" ] || { echo "no .deb files in $dir"; exit 1; }
names=""
for d in $debs; do names="$names $(dpkg-deb -f "$d" Package)"; done
echo "packages:$names"
src=$(cd "$(dirname "$0")/../.." && pwd)

if command -v lintian >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    report=$(lintian --tag-display-limit 0 $debs 2>&1) || true
    printf '%s\n' "$report"
    if printf '%s\n' "$report" | grep -q '^E: '; then
        echo "lintian reports errors"
        exit 1
    fi
else
    echo "lintian is not installed (apt-get install lintian): not checked"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-pkg-XXXXXX")
installed_here=""
cleanup() {
    if [ -n "$installed_here" ]; then
        # shellcheck disable=SC2086
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $names >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
head -c 5000 /dev/urandom > "$work/f.bin"
cat > "$work/c.c" <<'PROG'
#include <ktv32.h>
#include <rvx32.h>
int main(void) { return ktGetParameter(0, ParVersion) > 0 ? 0 : 1; }
PROG

# exercise LABEL BINDIR LIBDIR MANPAGE PREFIX
# Uses one copy of the packages' files: ktx from BINDIR, the libraries from
# LIBDIR ("" for the system loader's own search), the manual page MANPAGE ("" for
# what man finds by name), and ktv32.pc from LIBDIR/pkgconfig read with its
# prefix moved to PREFIX ("" for what pkg-config finds by itself). Leaves the
# flags pkg-config gave in $flags.
exercise() {
    label=$1 bindir=$2 libdir=$3 manpage=$4 prefix=$5
    if [ -n "$libdir" ]; then
        run() { env LD_LIBRARY_PATH="$libdir" "$@"; }
    else
        run() { env -u LD_LIBRARY_PATH "$@"; }
    fi
    run "$bindir/ktx" --version
    # The libraries ktx runs with are this copy's, not another one's.
    want=$(readlink -f "${libdir:-/usr/lib}")
    for lib in libktv32.so.4 librvx32.so.4; do
        at=$(run ldd "$bindir/ktx" | sed -n "s|^[[:space:]]*$lib => \([^ ]*\) .*|\1|p")
        case $(readlink -f "${at:-/nowhere}") in
            "$want"/*) ;;
            *) echo "$label: ktx takes $lib from '${at:-nowhere}', not from $want"; exit 1 ;;
        esac
    done
    rm -rf "$work/out" && mkdir "$work/out"
    run "$bindir/ktx" loop -q -b 0 -P ymodem -d "$work/out" "$work/f.bin"
    cmp "$work/f.bin" "$work/out/f.bin"
    if [ -n "$manpage" ]; then
        page=$manpage
        text=$(MANPAGER=cat MANWIDTH=80 man -l "$page" 2>/dev/null) || true
    else
        page=$(man -w ktx)
        text=$(MANPAGER=cat MANWIDTH=80 man ktx 2>/dev/null) || true
    fi
    echo "$label: man ktx: $page"
    printf '%s\n' "$text" | grep -q "ktx" || { echo "$label: man ktx shows nothing"; exit 1; }
    if [ -n "$prefix" ]; then
        flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --define-variable=prefix="$prefix" --cflags --libs ktv32)
    else
        flags=$(pkg-config --cflags --libs ktv32)
    fi
    echo "$label: pkg-config: $flags"
    # shellcheck disable=SC2086
    cc -o "$work/c" "$work/c.c" $flags
    run "$work/c"
    # The Python package of this tree finds the library: by soname alone from
    # the system, by KTV32_LIBRARY_PATH from a private root.
    if command -v python3 >/dev/null 2>&1; then
        if [ -n "$libdir" ]; then
            set -- env KTV32_LIBRARY_PATH="$libdir"
        else
            set -- env -u KTV32_LIBRARY_PATH
        fi
        run "$@" PYTHONPATH="$src/bindings/python" python3 -c \
            'import ktv32; from ktv32 import capi; v = capi.ktGetParameter(0, capi.Param.ParVersion); assert v > 0, v; print("python: library", hex(v))'
    fi
}

# Unpacked into a private root: what dpkg would put under /, without the
# system's package database, maintainer scripts or directories.
root=$work/root
for d in $debs; do dpkg-deb -x "$d" "$root"; done
lib=$(find "$root/usr/lib" -name libktv32.so.4 | head -n 1)
[ -n "$lib" ] || { echo "no libktv32.so.4 in the packages"; exit 1; }
libdir=$(dirname "$lib")
# The .pc is read as it would be at /usr, its prefix moved into the root.
exercise "private root" "$root/usr/bin" "$libdir" "$root/usr/share/man/man1/ktx.1.gz" "$root/usr"
case $flags in
    *"-I$root/"*"-L$root/"* | *"-L$root/"*"-I$root/"*) ;;
    *) echo "private root: pkg-config points outside $root: $flags"; exit 1 ;;
esac
echo "checked in a private root:$names"

if [ "$(id -u)" != 0 ]; then
    echo "not root: installing the packages into the system skipped (checked in a private root above)"
    exit 0
fi
held=""
for n in $names; do
    if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q "install ok installed"; then
        held="$held $n"
    fi
done
if [ -n "$held" ]; then
    echo "installed already:$held; the system's copy is left alone: installing the packages into the system skipped (checked in a private root above)"
    exit 0
fi
installed_here=yes
# shellcheck disable=SC2046,SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    $(for d in $debs; do echo "$(cd "$(dirname "$d")" && pwd)/$(basename "$d")"; done) >/dev/null
exercise "system" /usr/bin "" "" ""
echo "installed, used and removed:$names"
