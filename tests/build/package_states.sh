#!/bin/sh
# Usage: package_states.sh PACKAGE_DIR
# package_check.sh on the states a machine may be in, whatever state this one is
# in: who runs it (root or not) and which of the packages the system has
# installed, as the script asks id and dpkg-query. Stand-ins for those, for
# apt-get (it records what it is asked and fails, so nothing is installed or
# removed) and for lintian (not what is tested here) go first on PATH. In every
# state the packages are checked in a private root; the system's packages are
# installed only as root when none of them is installed already.
set -eu
dir=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-pkgstates-XXXXXX")
trap 'rm -rf "$work"' EXIT

fake=$work/bin
mkdir "$fake"
cat > "$fake/id" <<'EOF'
#!/bin/sh
if [ "${1:-}" = -u ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi
EOF
cat > "$fake/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f='${Status}' NAME
for name; do :; done
for n in $FAKE_INSTALLED; do
    [ "$n" = "$name" ] && { printf 'install ok installed'; exit 0; }
done
echo "dpkg-query: no packages found matching $name" >&2
exit 1
EOF
cat > "$fake/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >> "$FAKE_LOG"
exit 100
EOF
printf '#!/bin/sh\nexit 0\n' > "$fake/lintian"
chmod +x "$fake"/*

all=""
for d in "$dir"/*.deb; do all="$all $(dpkg-deb -f "$d" Package)"; done
all=${all# }

# LABEL|UID|INSTALLED|EXIT|LINE|APT
#   EXIT  the script's status: 0, or "fail" for any other
#   LINE  a line it must print (besides the private root's)
#   APT   what apt-get must have been asked, in order ("" for nothing)
cases="installed already|0|$all|0|installed already: $all; the system's copy is left alone|
one of them installed|0|librvx32-4|0|installed already: librvx32-4; the system's copy is left alone|
not root|1000||0|not root: installing the packages into the system skipped|
root, none installed|0||fail||install purge"

failed=0
printf '%s\n' "$cases" | while IFS='|' read -r label uid installed want line apt; do
    log=$work/apt.log
    : > "$log"
    status=0
    PATH="$fake:$PATH" FAKE_UID=$uid FAKE_INSTALLED=$installed FAKE_LOG=$log \
        sh "$here/package_check.sh" "$dir" > "$work/out" 2>&1 || status=$?
    asked=$(sed 's/^apt-get \([a-z]*\).*/\1/' "$log" | tr '\n' ' ')
    asked=${asked% }
    problem=""
    case $want in
        0) [ "$status" = 0 ] || problem="exit $status, not 0" ;;
        fail) [ "$status" != 0 ] || problem="exit 0, not a failure" ;;
    esac
    grep -q "^checked in a private root: $all\$" "$work/out" || problem="$problem; no private root check"
    if [ -n "$line" ] && ! grep -qF "$line" "$work/out"; then problem="$problem; no line '$line'"; fi
    [ "$asked" = "$apt" ] || problem="$problem; apt-get asked '$asked', not '$apt'"
    # An install is asked for with every package file, and its purge names them all.
    if [ -n "$apt" ]; then
        for n in $all; do
            grep "^apt-get install" "$log" | grep -q "/${n}_" || problem="$problem; install lacks $n"
            grep "^apt-get purge" "$log" | grep -q " $n\\b" || problem="$problem; purge lacks $n"
        done
    fi
    if [ -n "$problem" ]; then
        echo "FAIL $label:${problem#;}"
        sed 's/^/    /' "$work/out"
        echo 1 > "$work/failed"
    else
        echo "ok   $label"
    fi
done
[ ! -e "$work/failed" ] || failed=1
exit $failed
