#!/bin/sh
# Usage: package_check.sh PACKAGE_DIR
# The Debian packages of `make package`: lintian finds no error in them; then, as
# root, they are installed with apt-get, the installed ktx moves a file over the
# virtual line, `man ktx` finds the page, and they are removed again. Not as root,
# only lintian runs (and the rest is said to be skipped).
set -eu
dir=$1
debs=$(ls "$dir"/*.deb 2>/dev/null) || true
[ -n "$debs" ] || { echo "no .deb files in $dir"; exit 1; }
names=""
for d in $debs; do names="$names $(dpkg-deb -f "$d" Package)"; done
echo "packages:$names"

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

if [ "$(id -u)" != 0 ]; then
    echo "not root: installing the packages skipped"
    exit 0
fi
for n in $names; do
    if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep -q "install ok installed"; then
        echo "$n is installed already: the test would replace it; not installing"
        exit 1
    fi
done
cleanup() {
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $names >/dev/null 2>&1 || true
}
trap cleanup EXIT
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(for d in $debs; do echo "$(cd "$(dirname "$d")" && pwd)/$(basename "$d")"; done) >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-pkg-XXXXXX")
head -c 5000 /dev/urandom > "$work/f.bin"
env -u LD_LIBRARY_PATH /usr/bin/ktx --version
mkdir "$work/out"
env -u LD_LIBRARY_PATH /usr/bin/ktx loop -q -b 0 -P ymodem -d "$work/out" "$work/f.bin"
cmp "$work/f.bin" "$work/out/f.bin"
page=$(man -w ktx)
echo "man ktx: $page"
MANPAGER=cat MANWIDTH=80 man ktx 2>/dev/null | grep -q "ktx" || { echo "man ktx shows nothing"; exit 1; }
# A C program against the installed development package, found by pkg-config.
cat > "$work/c.c" <<'PROG'
#include <ktv32.h>
#include <rvx32.h>
int main(void) { return ktGetParameter(0, ParVersion) > 0 ? 0 : 1; }
PROG
# shellcheck disable=SC2046
cc -o "$work/c" "$work/c.c" $(pkg-config --cflags --libs ktv32)
env -u LD_LIBRARY_PATH "$work/c"
# The Python package of this tree finds the packaged libraries by soname alone.
if command -v python3 >/dev/null 2>&1; then
    src=$(cd "$(dirname "$0")/../.." && pwd)
    env -u LD_LIBRARY_PATH -u KTV32_LIBRARY_PATH PYTHONPATH="$src/bindings/python" python3 -c \
        'import ktv32; from ktv32 import capi; v = capi.ktGetParameter(0, capi.Param.ParVersion); assert v > 0, v; print("python: library", hex(v))'
fi
rm -rf "$work"
echo "installed, used and removed:$names"
