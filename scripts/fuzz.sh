#!/usr/bin/env bash
# Builds the libFuzzer targets with clang.
#   scripts/fuzz.sh replay            run every target once over its seed corpus
#   scripts/fuzz.sh run NAME SECONDS  fuzz one target for a while (new inputs go to build-fuzz/corpus/NAME)
# A corpus folder NAME may have a list NAME.shared beside it: folders of the
# shared test data (relative to VORNA_SHARED_DIR, default ../shared) that
# seed the target too, read where they lie.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-replay}
shared=${VORNA_SHARED_DIR:-../shared}
cmake --preset fuzz >/dev/null
cmake --build build-fuzz -j"${VORNA_JOBS:-$(nproc)}"

# The seed folders of a corpus folder: itself and its shared ones that exist.
seed_dirs() {
  echo "$1"
  if [ -f "$1.shared" ]; then
    while read -r dir; do
      case "$dir" in ''|'#'*) continue ;; esac
      if [ -d "$shared/$dir" ]; then echo "$shared/$dir"; else echo "note: $shared/$dir is absent" >&2; fi
    done < "$1.shared"
  fi
}

targets=$(find build-fuzz/bin -maxdepth 1 -type f -perm -u+x -name 'fuzz_*' 2>/dev/null | sort || true)
case "$mode" in
  replay)
    count=0
    for t in $targets; do
      name=$(basename "$t")
      seeds=$(find fuzz -type d -name "$name" -path '*corpus*' | head -n1)
      if [ -z "$seeds" ]; then echo "fuzz target $name has no seed corpus"; exit 1; fi
      dirs=$(seed_dirs "$seeds")
      echo "-- $name over" $dirs
      # shellcheck disable=SC2086
      "$t" -runs=0 $dirs >/dev/null 2>build-fuzz/"$name".log || { cat build-fuzz/"$name".log; exit 1; }
      count=$((count + 1))
    done
    echo "replayed $count fuzz targets"
    ;;
  run)
    name=$2; seconds=$3
    t=$(echo "$targets" | grep "/$name\$")
    seeds=$(find fuzz -type d -name "$name" -path '*corpus*' | head -n1)
    mkdir -p build-fuzz/corpus/"$name"
    # shellcheck disable=SC2046
    "$t" -max_total_time="$seconds" build-fuzz/corpus/"$name" $(seed_dirs "$seeds")
    ;;
esac
