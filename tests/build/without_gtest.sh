#!/bin/sh
# Usage: without_gtest.sh CMAKE SOURCE_DIR GENERATOR
# A machine without GoogleTest, as CMake sees it (find_package(GTest) disabled):
# configuring with the tests on (the default) stops with a message that says how
# to go on, and configuring with -DKTV32_TESTS=OFF succeeds.
set -eu
cmake=$1 src=$2 generator=$3

work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-nogtest-XXXXXX")
trap 'rm -rf "$work"' EXIT

if "$cmake" -S "$src" -B "$work/b" -G "$generator" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        > "$work/on.log" 2>&1; then
    cat "$work/on.log"
    echo "configured with the tests on and no GoogleTest"
    exit 1
fi
for piece in "GoogleTest" "libgtest-dev" "-DKTV32_TESTS=OFF"; do
    grep -q -e "$piece" "$work/on.log" || {
        cat "$work/on.log"
        echo "the failure does not say '$piece'"
        exit 1
    }
done
echo "tests on, no GoogleTest: stops and says how to go on"

# The same build directory, as a user would retry in it.
"$cmake" -S "$src" -B "$work/b" -DKTV32_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
        > "$work/off.log" 2>&1 || {
    cat "$work/off.log"
    echo "configuring with -DKTV32_TESTS=OFF failed"
    exit 1
}
echo "tests off, no GoogleTest: configured"
