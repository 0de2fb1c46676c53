#!/bin/sh
# Usage: install_consumer.sh pkgconfig|cmake CMAKE BUILD_DIR SOURCE_DIR CC GENERATOR
# Installs the build into a fresh prefix, then builds consumer.c against the
# installed copy only (pkg-config, or find_package in a small CMake project) and
# runs it.
set -eu
mode=$1
cmake=$2
build=$3
src=$4
cc=$5
generator=$6

work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 || {
    cat "$work/install.log"
    echo "cmake --install failed"
    exit 1
}

# The library directory depends on the platform's conventions (lib, lib64, a
# multiarch subdirectory); take it from where the library landed.
so=$(find "$prefix" -name 'libktv32.so' | head -n 1)
[ -n "$so" ] || { echo "libktv32.so not installed under $prefix"; exit 1; }
libdir=$(dirname "$so")

case $mode in
pkgconfig)
    pc=$(find "$prefix" -name ktv32.pc | head -n 1)
    [ -n "$pc" ] || { echo "ktv32.pc not installed"; exit 1; }
    flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs ktv32) || {
        echo "pkg-config cannot read ktv32.pc"
        exit 1
    }
    echo "pkg-config: $flags"
    # shellcheck disable=SC2086
    "$cc" -std=c99 -Wall -Wextra -Werror -o "$work/consumer" "$src/consumer.c" $flags || {
        echo "consumer.c does not build against the installed copy"
        exit 1
    }
    ;;
cmake)
    "$cmake" -S "$src/package" -B "$work/consumer-build" -G "$generator" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCONSUMER_SOURCE="$src/consumer.c" > "$work/configure.log" 2>&1 || {
        cat "$work/configure.log"
        echo "find_package(KTV32) project does not configure"
        exit 1
    }
    "$cmake" --build "$work/consumer-build" > "$work/build.log" 2>&1 || {
        cat "$work/build.log"
        echo "find_package(KTV32) project does not build"
        exit 1
    }
    cp "$work/consumer-build/consumer" "$work/consumer"
    ;;
*)
    echo "unknown mode $mode"
    exit 2
    ;;
esac

# No LD_LIBRARY_PATH: the run path pkg-config's flags or CMake gave it must do.
env -u LD_LIBRARY_PATH "$work/consumer"
