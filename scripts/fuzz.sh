#!/usr/bin/env bash
# Builds the libFuzzer targets with clang.
#   scripts/fuzz.sh replay            run every target once over its seed corpus
#   scripts/fuzz.sh run NAME SECONDS  fuzz one target for a while (new inputs go to build-fuzz/corpus/NAME)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-replay}
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=$(find build-fuzz/bin -maxdepth 1 -type f -perm -u+x -name 'fuzz_*' 2>/dev/null | sort || true)
case "$mode" in
  replay)
    count=0
    for t in $targets; do
      name=$(basename "$t")
      seeds=$(find fuzz -type d -name "$name" -path '*corpus*' | head -n1)
      if [ -z "$seeds" ]; then echo "fuzz target $name has no seed corpus"; exit 1; fi
      echo "-- $name over $seeds"
      "$t" -runs=0 "$seeds" >/dev/null 2>build-fuzz/"$name".log || { cat build-fuzz/"$name".log; exit 1; }
      count=$((count + 1))
    done
    echo "replayed $count fuzz targets"
    ;;
  run)
    name=$2; seconds=$3
    t=$(echo "$targets" | grep "/$name\$")
    seeds=$(find fuzz -type d -name "$name" -path '*corpus*' | head -n1)
    mkdir -p build-fuzz/corpus/"$name"
    "$t" -max_total_time="$seconds" build-fuzz/corpus/"$name" "$seeds"
    ;;
esac
