#!/usr/bin/env bash
# vornapdb against the MAP-to-JDBG conversion, both as whole processes, on the
# generated 50 MB and 200 MB MAP files (by hand; too slow for CI):
#   bench/process_bench.sh [RUNS] [BUILD]
# RUNS (default 5) timed runs of each command after one warm-up run of each,
# the two commands in turn (conversion, vornapdb, conversion, ...), so that a
# drift of the machine's speed hits both; BUILD defaults to build-bench
# (Release; its programs are built when missing).
#   - The MAP files: make_large_map, 50,000,000 and 210,000,000 bytes, seed
#     20240601 (the second is the large MAP of scripts/windows-large-compare.sh).
#   - The module: bench/make_bench_module.py, a PE32 of 1 KB whose one code
#     section spans every segment of the MAP (vornapdb places every entry).
#   - The conversion: map_to_jdbg App.map (vornapack's first step: read the
#     MAP, build and stamp the debug data, write App.jdbg).
#   - vornapdb: vornapdb --no-bind --from-map App.exe (the same conversion,
#     then the PDB, written to App.pdb).
#   - Outputs: by default each run replaces the file the run before wrote,
#     as a rebuild does.  Replacing a file frees its old blocks, and on some
#     disks that costs time in proportion to the old file's size (up to
#     0.9 ms a MB here): vornapdb replaces a PDB five times the size of the
#     conversion's .jdbg, and its PDB is flushed when written, where the
#     .jdbg of a run just before is still only in the page cache.
#     VORNA_BENCH_OUTPUTS=new removes each program's output before its run
#     (not timed): a clean build, where neither program frees anything.
#   - Figures (GNU time): wall and CPU time (user + system), peak resident
#     memory; medians of the runs, and the ratios vornapdb / conversion: the
#     median of the ratios pair by pair, and the ratio of the fastest runs.  The conversion's speed is MAP bytes
#     per second of its median CPU time (it runs on one core).
# Work files go to a temporary directory (about 1 GB), removed at the end
# unless KEEP_WORK=1; VORNA_BENCH_SIZES="50000000" runs one size only.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${2:-build-bench}
sizes=${VORNA_BENCH_SIZES:-50000000 210000000}
seed=20240601
name=process_bench
work=$(mktemp -d)
trap '[ "${KEEP_WORK:-0}" = 1 ] && echo "work files: $work" || rm -rf "$work"' EXIT
# shellcheck source=bench/bench_lib.sh
. bench/bench_lib.sh
need_programs vornapdb map_to_jdbg make_large_map
outputs=${VORNA_BENCH_OUTPUTS:-kept}
case $outputs in kept | new) ;; *) echo "VORNA_BENCH_OUTPUTS: kept or new" >&2; exit 2 ;; esac
# settle FILE: before a run, what the run finds of its output
settle() {
  if [ "$outputs" = new ]; then rm -f "$1"; fi
}

echo "| MAP | conversion: wall, CPU, peak, speed | vornapdb: wall, CPU, peak | time (wall, CPU) | fastest (wall, CPU) | memory | PDB (JDBG) |"
echo "|---|---|---|---|---|---|---|"
for bytes in $sizes; do
  dir=$work/$bytes
  mkdir -p "$dir"
  "$bin/make_large_map" "$dir/App.map" "$bytes" $seed >/dev/null
  python3 bench/make_bench_module.py "$dir/App.map" "$dir/App.exe"
  conv=(sh -c "exec \"$bin/map_to_jdbg\" \"$dir/App.map\"")
  pdb=("$bin/vornapdb" --no-bind --from-map "$dir/App.exe")
  : >"$dir/conv.txt"
  : >"$dir/pdb.txt"
  timed "$dir/warm.txt" "${conv[@]}"
  timed "$dir/warm.txt" "${pdb[@]}"
  for ((i = 0; i < runs; ++i)); do
    settle "$dir/App.jdbg"
    timed "$dir/conv.txt" "${conv[@]}"
    settle "$dir/App.pdb"
    timed "$dir/pdb.txt" "${pdb[@]}"
  done
  map_bytes=$(stat -c %s "$dir/App.map")
  cw=$(column_of "$dir/conv.txt" 1 | median) cc=$(column_of "$dir/conv.txt" cpu | median)
  cm=$(column_of "$dir/conv.txt" 4 | median)
  pw=$(column_of "$dir/pdb.txt" 1 | median) pc=$(column_of "$dir/pdb.txt" cpu | median)
  pm=$(column_of "$dir/pdb.txt" 4 | median)
  printf '| %s | %s | %s | %sx, %sx | %sx, %sx | %sx | %s (%s) |\n' "$(mb "$map_bytes")" \
    "$(awk -v w="$cw" -v c="$cc" -v m="$cm" -v b="$map_bytes" 'BEGIN { printf "%.2f s, %.2f s, %d MiB, %d MB/s", w, c, m / 1024, b / 1e6 / c }')" \
    "$(awk -v w="$pw" -v c="$pc" -v m="$pm" 'BEGIN { printf "%.2f s, %.2f s, %d MiB", w, c, m / 1024 }')" \
    "$(ratio "$dir/pdb.txt" "$dir/conv.txt" 1)" "$(ratio "$dir/pdb.txt" "$dir/conv.txt" cpu)" \
    "$(fastest_ratio "$dir/pdb.txt" "$dir/conv.txt" 1)" "$(fastest_ratio "$dir/pdb.txt" "$dir/conv.txt" cpu)" \
    "$(ratio "$dir/pdb.txt" "$dir/conv.txt" 4)" "$(mb "$(stat -c %s "$dir/App.pdb")")" "$(mb "$(stat -c %s "$dir/App.jdbg")")"
  rm -f "$dir/App.pdb" "$dir/App.jdbg"
done
echo "($runs runs of each after a warm-up, in turn, outputs $outputs; medians; ratios pair by pair, and of the fastest runs; speed: MAP bytes per CPU second)"
