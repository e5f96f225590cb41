#!/usr/bin/env bash
# Rebuilds the crashing test program and its MAP file:
#   crash.exe  a 64-bit Windows console program (mingw-w64, x86_64) that
#              writes its own minidump when it crashes; debug information
#              and symbols stripped, unwind data (.pdata/.xdata) kept
#   crash.map  the MAP file in the Pascal linker's layout for exactly that
#              build (sample/make-map.py)
# Needs gcc-mingw-w64-x86-64, binutils-mingw-w64-x86-64 and python3.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
T=x86_64-w64-mingw32
. ../../../../sample/link-steps.sh
$T-gcc -O0 -g -fno-ident -c crash.c -o "$work/crash.o"
$T-gcc -o "$work/crash.exe" "$work/crash.o" -ldbghelp -Wl,-Map="$work/ld.map" -Wl,--no-insert-timestamp
dump_link "$work/crash.exe"
python3 ../../../../sample/make-map.py "$work" crash.c >"$work/crash.map"
$T-gcc -s -o "$work/crash.stripped.exe" "$work/crash.o" -ldbghelp -Wl,--no-insert-timestamp
check_same_code "$work/crash.exe" "$work/crash.stripped.exe"
install_built crash
