#!/usr/bin/env bash
# Rebuilds the sample module and its MAP file:
#   sample.exe  a 32-bit Windows console program (mingw-w64, i686), debug
#               information and symbols stripped, with a version resource
#   sample.map  the MAP file in the Pascal linker's layout for exactly that
#               build (make-map.py, from the GNU link map, symbols and the
#               DWARF line table of the unstripped build)
# Needs gcc-mingw-w64-i686, binutils-mingw-w64-i686 and python3.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
T=i686-w64-mingw32
. ./link-steps.sh
$T-windres sample.rc -O coff -o "$work/sample.res.o"
$T-gcc -O0 -g -fno-asynchronous-unwind-tables -fno-ident -c sample.c -o "$work/sample.o"
$T-gcc -o "$work/sample.exe" "$work/sample.o" "$work/sample.res.o" \
  -Wl,-Map="$work/ld.map" -Wl,--no-insert-timestamp
dump_link "$work/sample.exe"
python3 make-map.py "$work" >"$work/sample.map"
# The shipped module: the same link without debug information and symbols
# (linking again rather than running strip keeps the PE time stamp at zero,
# so the build is reproducible).
$T-gcc -s -o "$work/sample.stripped.exe" "$work/sample.o" "$work/sample.res.o" -Wl,--no-insert-timestamp
# It must keep the layout the MAP describes.
$T-objdump -h "$work/sample.stripped.exe" | awk '/ \.(text|data|bss) / {print $2, $3, $4}' >"$work/after"
$T-objdump -h "$work/sample.exe" | awk '/ \.(text|data|bss) / {print $2, $3, $4}' >"$work/before"
cmp -s "$work/before" "$work/after" || { echo "the stripped link moved a section" >&2; exit 1; }
check_same_code "$work/sample.exe" "$work/sample.stripped.exe"
install_built sample
