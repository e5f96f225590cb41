#!/usr/bin/env bash
# What --source-path adds to a vornapdb run, as whole processes: the largest
# real module of the shared test data (guiclient, a 3 MB MAP file) with a
# made-up source tree holding every source file its MAP names (each 60 KB,
# hashed) among a tree of other files (FILLER_FILES, default 50,000, in
# folders of 50), against the same run without the option.  Alternating
# runs, the median of each.
#   bench/vornapdb/source-path-bench.sh [BIN_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(cd "${1:-build/bin}" && pwd)
runs=${2:-7}
filler=${FILLER_FILES:-50000}
real=../shared/testdata/real/juniorabranches-cpfcheck
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$real/guiclient.exe" "$real/guiclient.map" "$work/"
chmod u+w "$work"/*
touch "$work"/*
"$bin/vornapack" "$work/guiclient.exe"
cp "$work/guiclient.exe" "$work/packed.exe"

# The source tree: every file the MAP names, at depths 1 to 3, among the filler.
tree=$work/src
mkdir -p "$tree"
head -c 61440 /dev/urandom | base64 -w 76 | head -c 61440 >"$work/body"
count=0
while IFS= read -r name; do
  base=${name##*\\}
  dir=$tree/d$((count % 7))/e$((count % 3))
  [ $((count % 2)) = 0 ] && dir=$tree/d$((count % 7))
  mkdir -p "$dir"
  cp "$work/body" "$dir/$base"
  count=$((count + 1))
done < <(grep -o '^Line numbers for [^(]*([^)]*)' "$work/guiclient.map" | sed 's/.*(\(.*\))/\1/' | sort -u)
for ((i = 0; i < filler; i++)); do
  d=$tree/filler/f$((i / 50))
  [ $((i % 50)) = 0 ] && mkdir -p "$d"
  : >"$d/Other$i.pas"
done
echo "source tree: $count files of the MAP found among $filler others, $(find "$tree" -type d | wc -l) folders"

run() {  # run OPTIONS...: milliseconds of one vornapdb process on a fresh copy of the packed module
  cp "$work/packed.exe" "$work/guiclient.exe"
  touch "$work/guiclient.map"
  local start end
  start=$(date +%s%N)
  "$bin/vornapdb" "$@" "$work/guiclient.exe"
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
without=() with=()
run >/dev/null; run --source-path "$tree" >/dev/null  # warm the page cache
for ((r = 0; r < runs; r++)); do
  without+=("$(run)")
  with+=("$(run --source-path "$tree")")
done
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
m0=$(median "${without[@]}") m1=$(median "${with[@]}")
echo "vornapdb guiclient.exe: without --source-path median ${m0} ms (${without[*]})"
echo "vornapdb guiclient.exe: with    --source-path median ${m1} ms (${with[*]})"
echo "added by --source-path: $((m1 - m0)) ms"
