#!/usr/bin/env bash
# A whole vornapack run against the sum of its three parts, each as a process
# (by hand; too slow for CI):
#   bench/pack_bench.sh [RUNS] [BUILD]
# RUNS (default 5) timed runs of each side after one warm-up run of each, the
# two sides in pairs (parts then vornapack, vornapack then parts, ...), so that
# a drift of the machine's speed hits both; BUILD defaults to build-bench
# (Release; its programs are built when missing).
#   - The MAP files: make_large_map, 50,000,000 and 210,000,000 bytes, seed
#     20240601 (those of bench/process_bench.sh).
#   - The module: bench/make_pack_module.py, a PE32 of 16 MiB of code (the
#     code section spans every segment of the MAP) and a small resource
#     section; its checksum field is 0.  VORNA_PACK_CODE_BYTES sets the size.
#   - The parts: map_to_jdbg App.map (the conversion, writing App.jdbg), then
#     ucl_pack App.jdbg App.ucl (the bare UCL call, NRV2E at level 3), then
#     cp of the module to a new file; one sh -c, so their times add up.
#   - vornapack App.exe, on a fresh copy of the module (timestamps kept, so
#     the MAP is never too old), made before each run and not timed.
#   - Figures (GNU time): wall, user and system time, peak resident memory
#     (of the largest process); medians of the runs, and the ratios
#     vornapack / parts: the median of the ratios pair by pair.
# Work files go to a temporary directory (about 0.5 GB), removed at the end
# unless KEEP_WORK=1; VORNA_BENCH_SIZES="50000000" runs one size only.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${2:-build-bench}
sizes=${VORNA_BENCH_SIZES:-50000000 210000000}
code_bytes=${VORNA_PACK_CODE_BYTES:-16777216}
seed=20240601
name=pack_bench
work=$(mktemp -d)
trap '[ "${KEEP_WORK:-0}" = 1 ] && echo "work files: $work" || rm -rf "$work"' EXIT
# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
need_programs vornapack map_to_jdbg ucl_pack make_large_map

echo "| MAP | module | parts: wall, user, sys, peak | vornapack: wall, user, sys, peak | wall | CPU | user | memory |"
echo "|---|---|---|---|---|---|---|---|"
for bytes in $sizes; do
  dir=$work/$bytes
  mkdir -p "$dir/parts" "$dir/pack"
  "$bin/make_large_map" "$dir/App.map" "$bytes" $seed >/dev/null
  python3 bench/make_pack_module.py "$dir/App.map" "$dir/App.exe" "$code_bytes"
  touch "$dir/App.map"
  ln "$dir/App.map" "$dir/parts/App.map"
  ln "$dir/App.map" "$dir/pack/App.map"
  parts=(sh -c "\"$bin/map_to_jdbg\" App.map && \"$bin/ucl_pack\" App.jdbg App.ucl && cp ../App.exe App.exe")
  pack=("$bin/vornapack" App.exe)
  # Both sides are made ready together (the parts' outputs removed, a fresh
  # copy of the module for vornapack), then run, first one then the other,
  # the order swapped each time: page cache just freed makes a process's new
  # memory and files cheaper here, so the side run right after the removal
  # would be favoured.
  prepare() {
    rm -f "$dir/parts/App.jdbg" "$dir/parts/App.ucl" "$dir/parts/App.exe"
    cp -p "$dir/App.exe" "$dir/pack/App.exe"
  }
  run_parts() { (cd "$dir/parts" && timed "$1" "${parts[@]}"); }
  run_pack() { (cd "$dir/pack" && timed "$1" "${pack[@]}"); }
  : >"$dir/parts.txt"
  : >"$dir/pack.txt"
  prepare
  run_parts "$dir/warm.txt"
  run_pack "$dir/warm.txt"
  for ((i = 0; i < runs; ++i)); do
    prepare
    if ((i % 2 == 0)); then
      run_parts "$dir/parts.txt"
      run_pack "$dir/pack.txt"
    else
      run_pack "$dir/pack.txt"
      run_parts "$dir/parts.txt"
    fi
  done
  figures() {
    awk -v w="$(column_of "$1" 1 | median)" -v u="$(column_of "$1" 2 | median)" \
      -v s="$(column_of "$1" 3 | median)" -v m="$(column_of "$1" 4 | median)" \
      'BEGIN { printf "%.2f s, %.2f s, %.2f s, %d MiB", w, u, s, m / 1024 }'
  }
  printf '| %s | %s | %s | %s | %sx | %sx | %sx | %sx |\n' "$(mb "$(stat -c %s "$dir/App.map")")" \
    "$(mb "$(stat -c %s "$dir/App.exe")") -> $(mb "$(stat -c %s "$dir/pack/App.exe")")" \
    "$(figures "$dir/parts.txt")" "$(figures "$dir/pack.txt")" \
    "$(ratio "$dir/pack.txt" "$dir/parts.txt" 1)" "$(ratio "$dir/pack.txt" "$dir/parts.txt" cpu)" \
    "$(ratio "$dir/pack.txt" "$dir/parts.txt" 2)" "$(ratio "$dir/pack.txt" "$dir/parts.txt" 4)"
  rm -f "$dir/App.map" "$dir/parts/App.map" "$dir/pack/App.map"
done
echo "($runs runs of each after a warm-up, in pairs; medians; ratios vornapack / parts, pair by pair)"
