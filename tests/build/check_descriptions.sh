#!/bin/sh
# Usage: check_descriptions.sh KTX PCFILE CPACKCONFIG
# The descriptions that ship (the pkg-config file's Description, each Debian
# package's description in the CPack configuration) against the protocols the
# built ktx lists in its help: a description that names one protocol family
# (XMODEM, YMODEM, ZMODEM: a name up to its first '-') names every one, so a
# family added to the tool cannot be left out of the packages' text.
set -eu
ktx=$1 pc=$2 cpack=$3

families=$("$ktx" --help | sed -n '/^Protocols (-P):/,/^[^ ]/s/^  \([a-z][a-z0-9-]*\)  .*/\1/p' |
           sed 's/-.*//' | tr '[:lower:]' '[:upper:]' | sort -u)
[ -n "$families" ] || { echo "no protocols found in $ktx --help"; exit 1; }
echo "families: $(printf "%s" "$families" | tr "\n" " ")"

fail=0
# check LABEL TEXT; families compare in capitals ("Kermit" is KERMIT).
check() {
    named=0
    upper=$(printf "%s" "$2" | tr '[:lower:]' '[:upper:]')
    for f in $families; do
        case $upper in *"$f"*) named=1 ;; esac
    done
    [ $named = 1 ] || { echo "$1: names no protocol family"; return 0; }
    for f in $families; do
        case $upper in
            *"$f"*) ;;
            *) echo "$1 lacks $f: $2"; fail=1 ;;
        esac
    done
}

desc=$(sed -n 's/^Description: //p' "$pc")
[ -n "$desc" ] || { echo "$pc has no Description"; exit 1; }
check "$pc" "$desc"

components=$(sed -n 's/^set(CPACK_COMPONENT_\([A-Z0-9]*\)_DESCRIPTION .*/\1/p' "$cpack")
[ -n "$components" ] || { echo "$cpack describes no component"; exit 1; }
for c in $components; do
    # The description runs from its set( line to the line that closes its quote.
    text=$(awk -v c="$c" '
        index($0, "set(CPACK_COMPONENT_" c "_DESCRIPTION ") == 1 { on = 1 }
        on { print; if ($0 ~ /"\)$/) exit }' "$cpack")
    check "package $c" "$text"
    check "package $c's synopsis" "$(printf '%s\n' "$text" | head -n 1)"
done
exit $fail
