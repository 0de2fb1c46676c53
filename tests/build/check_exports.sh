#!/bin/sh
# Usage: check_exports.sh LIBRARY MAJOR
# The shared library exports the twelve kt* functions and nothing else (apart
# from the linker's own section symbols), and its SONAME carries the major version.
set -eu
lib=$1
major=$2

expected='ktAbort
ktAcquire
ktDebug
ktDriver
ktGetFileName
ktGetMessage
ktGetParameter
ktRelease
ktSetParameter
ktSetString
ktStartRx
ktStartTx'

# Symbols the toolchain defines in every shared object.
actual=$(nm -D --defined-only "$lib" | awk '{ print $NF }' |
    grep -v -x -e _init -e _fini -e _edata -e _end -e __bss_start -e _DYNAMIC -e _GLOBAL_OFFSET_TABLE_ |
    sed 's/@.*//' | LC_ALL=C sort -u)

status=0
if [ "$actual" != "$expected" ]; then
    echo "exported symbols differ from the twelve kt* functions:"
    printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/ktv32-exports-expected.$$"
    printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/ktv32-exports-expected.$$" - || true
    rm -f "${TMPDIR:-/tmp}/ktv32-exports-expected.$$"
    status=1
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$soname" != "libktv32.so.$major" ]; then
    echo "SONAME is '$soname', expected libktv32.so.$major"
    status=1
fi
[ $status -eq 0 ] && echo "exports and SONAME as expected"
exit $status
