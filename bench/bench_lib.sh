# shellcheck shell=bash disable=SC2154,SC2034
# Helpers of the process benchmarks (bench/process_bench.sh, bench/pack_bench.sh),
# sourced after `name` (the script's name, for messages), `build` and `work`
# (a temporary folder) are set.

[ -x /usr/bin/time ] || { echo "$name: GNU time (/usr/bin/time) is missing" >&2; exit 1; }

# Builds the programs named when one is missing (only in build-bench, the
# Release folder of the bench preset), then sets `bin`.
need_programs() {
  local p
  for p in "$@"; do
    [ -x "$build/bin/$p" ] && continue
    [ "$build" = build-bench ] || { echo "$name: $build lacks $p" >&2; exit 1; }
    cmake --preset bench >/dev/null
    cmake --build build-bench -j6 --target "$@" >/dev/null
    break
  done
  bin=$(cd "$build/bin" && pwd)
}

# One timed run: "wall user sys peak_kB" appended to the file $1.
timed() {
  local into=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" ||
    { echo "$name: $* failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
  cat "$work/time.txt" >>"$into"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Column $2 of file $1 (1 wall, 2 user, 3 sys, 4 peak); column "cpu" is user + system.
column_of() { awk -v c="$2" '{ print (c == "cpu") ? $2 + $3 : $(c) }' "$1"; }
# The median of the ratios of column $3, pair by pair, of files $1 / $2.
ratio() {
  paste <(column_of "$1" "$3") <(column_of "$2" "$3") |
    awk '{ printf "%.3f\n", ($2 > 0) ? $1 / $2 : 0 }' | median | awk '{ printf "%.2f", $1 }'
}
# The ratio of the smallest values of column $3 of files $1 / $2: the runs the
# machine disturbed least (on a VM whose page zeroing costs anything from
# nothing to seconds, the medians can be all noise).
fastest_ratio() {
  local a b
  a=$(column_of "$1" "$3" | sort -g | head -1) b=$(column_of "$2" "$3" | sort -g | head -1)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'
}
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
