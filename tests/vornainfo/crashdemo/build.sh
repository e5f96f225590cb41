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
$T-gcc -O0 -g -fno-ident -c crash.c -o "$work/crash.o"
$T-gcc -o "$work/crash.exe" "$work/crash.o" -ldbghelp -Wl,-Map="$work/ld.map" -Wl,--no-insert-timestamp
$T-objdump --dwarf=decodedline "$work/crash.exe" >"$work/lines.txt"
$T-nm "$work/crash.exe" >"$work/nm.txt"
$T-objdump -h -p "$work/crash.exe" >"$work/headers.txt"
python3 ../../../sample/make-map.py "$work" crash.c >"$work/crash.map"
$T-gcc -s -o "$work/crash.stripped.exe" "$work/crash.o" -ldbghelp -Wl,--no-insert-timestamp
$T-objcopy -O binary --only-section=.text "$work/crash.exe" "$work/text.before"
$T-objcopy -O binary --only-section=.text "$work/crash.stripped.exe" "$work/text.after"
cmp -s "$work/text.before" "$work/text.after" || { echo "the stripped link changed the code" >&2; exit 1; }
cp "$work/crash.stripped.exe" crash.exe
cp "$work/crash.map" crash.map
echo "crash.exe: $(stat -c %s crash.exe) bytes; crash.map: $(grep -c '' crash.map) lines"
