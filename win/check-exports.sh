#!/bin/sh
# Usage: check-exports.sh BIN_DIR [OBJDUMP]
# Checks what the Windows DLLs show a program, from their PE headers:
#   - KTV32.dll exports exactly the twelve functions, under plain names;
#   - RVX32.dll exports its sixteen functions by name, the nine operations at
#     their ordinals;
#   - KTV32.dll takes exactly those nine from RVX32.dll, by ordinal only;
#   - both need system DLLs only (libgcc, libstdc++ and winpthread are linked
#     in), and both carry the version resource 4.0.1.
# Prints one line per check and "N passed, N failed".
set -u
bin=$1
objdump=${2:-i686-w64-mingw32-objdump}
command -v "$objdump" >/dev/null 2>&1 || { echo "check-exports: $objdump not found" >&2; exit 1; }
passed=0
failed=0
check() { # DESCRIPTION EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
        echo "ok: $1"
    else
        failed=$((failed + 1))
        echo "FAILED: $1"
        echo "  expected: $(printf '%s' "$2" | tr '\n' ' ')"
        echo "  actual:   $(printf '%s' "$3" | tr '\n' ' ')"
    fi
}

# "ORDINAL NAME" for each named export (the name table lists ordinal - base).
named_exports() {
    "$objdump" -p "$1" | awk '
        /^Ordinal Base/ { }
        /Export Address Table -- Ordinal Base/ { base = $NF }
        /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
        on && /^$/ { on = 0 }
        on { gsub(/[\[\]]/, ""); print $1 + base, $2 }'
}

# The DLLs a module imports from, one a line, in upper case.
imported_dlls() {
    "$objdump" -p "$1" | awk '/DLL Name:/ { print toupper($3) }' | LC_ALL=C sort
}

# The ordinals a module imports from DLL by ordinal, and the names it imports by name.
imports_from() { # MODULE DLL
    "$objdump" -p "$1" | awk -v dll="$2" '
        /DLL Name:/ { on = (toupper($3) == toupper(dll)); next }
        on && /^\t[0-9a-f]+\t/ { if ($3 == "<none>") print "ordinal", $2; else print "name", $3 }
        on && /^ *$/ { }'
}

ktv=$bin/KTV32.dll
rvx=$bin/RVX32.dll

expected_kt='ktAbort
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
check "KTV32.dll exports the twelve plain names and nothing else" "$expected_kt" \
    "$(named_exports "$ktv" | awk '{ print $2 }' | LC_ALL=C sort)"
check "KTV32.dll exports nothing without a name" "12" \
    "$("$objdump" -p "$ktv" | awk '/^\t\[ *[0-9]+\] \+base\[/ { n++ } END { print n + 0 }')"

expected_ordinals='4 rvxCTS
14 rvxGetChar
16 rvxGetBuffer
22 rvxPutChar
23 rvxPutBuffer
29 rvxRxFlush
30 rvxRxQue
39 rvxTxFlush
40 rvxTxQue'
check "RVX32.dll has the nine operations at their ordinals" "$expected_ordinals" \
    "$(named_exports "$rvx" | awk '$1 == 4 || $1 == 14 || $1 == 16 || $1 == 22 || $1 == 23 || $1 == 29 || $1 == 30 || $1 == 39 || $1 == 40' | sort -n)"
check "RVX32.dll exports its seventeen functions by plain name" \
    "rvxCTS rvxClose rvxGetBuffer rvxGetChar rvxLink rvxOpen rvxOpenError rvxPutBuffer rvxPutChar rvxRxFlush rvxRxQue rvxSetClock rvxSetLine rvxTxFlush rvxTxQue rvxWait rvxWaitPorts" \
    "$(named_exports "$rvx" | awk '{ print $2 }' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

check "KTV32.dll imports the nine from RVX32.dll by ordinal only" \
    "ordinal 14 ordinal 16 ordinal 22 ordinal 23 ordinal 29 ordinal 30 ordinal 39 ordinal 4 ordinal 40" \
    "$(imports_from "$ktv" RVX32.dll | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')"

check "KTV32.dll needs system DLLs and RVX32.dll only" "KERNEL32.DLL MSVCRT.DLL RVX32.DLL" \
    "$(imported_dlls "$ktv" | tr '\n' ' ' | sed 's/ $//')"
check "RVX32.dll needs system DLLs only" "KERNEL32.DLL MSVCRT.DLL WS2_32.DLL" \
    "$(imported_dlls "$rvx" | tr '\n' ' ' | sed 's/ $//')"

for dll in "$ktv" "$rvx"; do
    check "$(basename "$dll") carries the version resource 4.0.1" "yes" \
        "$( ("$objdump" -p "$dll" | grep -q 'Resource Directory \[.rsrc\]') &&
            strings -el "$dll" | grep -qx '4.0.1' && echo yes || echo no)"
done

echo "$passed passed, $failed failed"
[ $failed = 0 ]
