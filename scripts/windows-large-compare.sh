#!/usr/bin/env bash
# The Windows vornapack.exe under wine64 against the Linux vornapack on a large
# MAP file and a 50 MB module (by hand; too slow for CI):
#   scripts/windows-large-compare.sh [RUNS] [LINUX_BUILD] [WIN64_BUILD]
# RUNS (default 5) timed runs of each program, each on fresh copies of the
# same two files; the Linux build defaults to build-bench (Release, as the
# win64 build; its vornapack and make_large_map are built when missing), the
# Windows one to build-win64.
#   - The MAP file: make_large_map, 210,000,000 bytes, seed 20240601 (the
#     large benchmark MAP).
#   - The module: a 32-bit program linked by i686-w64-mingw32-gcc at image
#     base 0x400000 whose .text (from 0x401000) holds 50 MiB of random
#     bytes, followed by uninitialised data (no bytes in the file) so that
#     the image spans the MAP's segments (its code alone is 134 MB).
#   - Every run's files must be byte-identical between the two programs (the
#     rewritten module; no other file is left beside it).
#   - Times: wall time of each run, median and range; Wine's start-up is the
#     median of `vornapack.exe` with no arguments (it prints its usage and
#     exits), with the Wine server already running, as in every timed run.
# Work files go to a temporary directory (about 1 GB), removed at the end
# unless KEEP_WORK=1 (then its name is printed: App.exe and App.map are the
# inputs, linux/ and windows/ the last run's files).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${1:-5}
linux=${2:-build-bench}
win=$(cd "${3:-build-win64}" && pwd)
map_bytes=210000000
map_seed=20240601
module_mib=50

if [ ! -x "$linux/bin/vornapack" ] || [ ! -x "$linux/bin/make_large_map" ]; then
  [ "$linux" = build-bench ] || { echo "large-compare: $linux has no vornapack or make_large_map" >&2; exit 1; }
  cmake --preset bench >/dev/null
  cmake --build build-bench -j"$(nproc)" --target vornapack make_large_map >/dev/null
fi
linux=$(cd "$linux" && pwd)
[ -f "$win/bin/vornapack.exe" ] || { echo "large-compare: $win/bin/vornapack.exe missing (cmake --preset win64)" >&2; exit 1; }
command -v i686-w64-mingw32-gcc >/dev/null || { echo "large-compare: i686-w64-mingw32-gcc missing" >&2; exit 1; }

export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wine_dir=/usr/lib/wine
work=$(mktemp -d)
trap '[ "${KEEP_WORK:-0}" = 1 ] && echo "work files: $work" || rm -rf "$work"; "$wine_dir/wineserver" -k </dev/null >/dev/null 2>&1 || true' EXIT
mkdir -p "$WINEPREFIX"
"$wine_dir/wineserver" -p </dev/null >/dev/null 2>&1 || true
"$wine_dir/wine64" wineboot </dev/null >/dev/null 2>&1
winpath() { echo "Z:$1" | tr / '\\'; }
now() { date +%s.%N; }
# median and range of the numbers on stdin, in seconds with 3 decimals
summary() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                                printf "median %.3f s (%.3f-%.3f s, %d runs)", m, v[1], v[NR], NR }'; }

# --- inputs
"$linux/bin/make_large_map" "$work/App.map" $map_bytes $map_seed >"$work/map.txt"
echo "MAP: $(cat "$work/map.txt")"
# Where the MAP's segments end (class lines " 0001:00401000 0804B310H .text  CODE";
# the TLS segment, at 0, aside).
span_end=$(awk '$1 ~ /^000[1-4]:/ && $2 ~ /H$/ { print $1, $2 } /^Detailed map/ { exit }' "$work/App.map" |
  while read -r start length; do echo $((16#${start#*:} + 16#${length%H})); done | sort -n | tail -1)
span=$((span_end - 0x401000))
tail_bytes=$(( span > (module_mib << 20) ? span - (module_mib << 20) : 0 ))
head -c $((module_mib << 20)) /dev/urandom >"$work/code.bin"
cat >"$work/module.S" <<EOF
    .section .text
    .globl _payload
_payload:
    .incbin "$work/code.bin"
    .section .bss
    .globl _tables
_tables:
    .space $tail_bytes + 4096
EOF
printf 'extern const unsigned char payload[];\nint main(void) { return payload[0] & 1; }\n' >"$work/main.c"
i686-w64-mingw32-gcc -O1 -s -Wl,--image-base=0x400000 -Wl,--no-insert-timestamp \
  -o "$work/App.exe" "$work/main.c" "$work/module.S"
echo "module: $(stat -c %s "$work/App.exe") bytes; its image spans the MAP's segments (to 0x$(printf %X "$span_end"))"

# --- runs
fresh() {  # fresh copies of the inputs in $1, the MAP newer than the module
  rm -rf "$1"
  mkdir -p "$1"
  cp "$work/App.exe" "$work/App.map" "$1/"
  touch -d '2026-01-01 10:00:00' "$1/App.exe"
  touch -d '2026-01-01 10:00:10' "$1/App.map"
}
: >"$work/linux.times"
: >"$work/windows.times"
: >"$work/start.times"
status=0
for i in $(seq "$runs"); do
  fresh "$work/linux"
  fresh "$work/windows"
  t0=$(now)
  "$linux/bin/vornapack" "$work/linux/App.exe" >"$work/linux.out"
  t1=$(now)
  "$wine_dir/wine64" "$win/bin/vornapack.exe" "$(winpath "$work/windows/App.exe")" </dev/null >"$work/windows.out"
  t2=$(now)
  "$wine_dir/wine64" "$win/bin/vornapack.exe" </dev/null >/dev/null 2>&1 || true
  t3=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }' >>"$work/linux.times"
  awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }' >>"$work/windows.times"
  awk -v a="$t2" -v b="$t3" 'BEGIN { print b - a }' >>"$work/start.times"
  linux_files=$(cd "$work/linux" && ls -A)
  windows_files=$(cd "$work/windows" && ls -A)
  if [ "$linux_files" != "$windows_files" ]; then
    echo "run $i: the files left differ: Linux [$linux_files], Windows [$windows_files]"; status=1
  fi
  for f in $linux_files; do
    if ! cmp -s "$work/linux/$f" "$work/windows/$f"; then echo "run $i: $f DIFFERS"; status=1; fi
  done
done
[ "$(cmp -s "$work/linux/App.exe" "$work/App.exe" && echo same)" = same ] && { echo "the module was not rewritten"; status=1; }
echo "module after the run: $(stat -c %s "$work/linux/App.exe") bytes, sha256 $(sha256sum <"$work/linux/App.exe" | cut -c1-16)…"
[ $status = 0 ] && echo "output: byte-identical in all $runs runs (files left: $(cd "$work/linux" && ls -A | tr '\n' ' '))"
echo "Linux vornapack:               $(summary <"$work/linux.times")"
echo "vornapack.exe under wine64:    $(summary <"$work/windows.times")"
echo "wine64 start-up (no arguments): $(summary <"$work/start.times")"
exit $status
