#!/bin/sh
# Usage: install_tool.sh CMAKE BUILD_DIR
# Installs the build into a fresh prefix and runs the installed ktx from there
# with no LD_LIBRARY_PATH: its run path must find the installed libraries, and
# libktv32's must find librvx32 beside it.
set -eu
cmake=$1
build=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/ktv32-tool-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/opt/ktv

"$cmake" --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 || {
    cat "$work/install.log"
    echo "cmake --install failed"
    exit 1
}
ktx=$prefix/bin/ktx
[ -x "$ktx" ] || { echo "no ktx under $prefix/bin"; exit 1; }

out=$(env -u LD_LIBRARY_PATH "$ktx" --version 2>&1) || { echo "installed ktx --version failed: $out"; exit 1; }
echo "$out"
case $out in *"ktx 4"*) ;; *) echo "unexpected version line"; exit 1 ;; esac

head -c 5000 /dev/urandom > "$work/f.bin"
mkdir "$work/out"
env -u LD_LIBRARY_PATH "$ktx" loop -q -b 0 -P ymodem -d "$work/out" "$work/f.bin" || {
    echo "installed ktx loop failed"
    exit 1
}
cmp "$work/f.bin" "$work/out/f.bin" || { echo "ktx loop delivered a different file"; exit 1; }

# The manual page and the completion go with the tool.
man=$(find "$prefix" -path '*/man1/ktx.1.gz' | head -n 1)
[ -n "$man" ] || { echo "ktx.1 not installed"; exit 1; }
[ -f "$prefix/share/bash-completion/completions/ktx" ] || { echo "bash completion not installed"; exit 1; }
echo "installed ktx runs from $prefix"
