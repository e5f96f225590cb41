#!/usr/bin/env bash
# Fails when a C or C++ source of the tree (every tracked *.c, *.cpp and *.h
# file) does not follow the tree's .clang-format.  Names each file that would
# change, with the number of places; `clang-format -i FILE` lays it out.
#   scripts/check-format.sh [FILE...]   (default: the whole tree)
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format is missing (scripts/install-deps.sh installs it)"; exit 1; }
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')
fi
bad=0
for f in "${files[@]}"; do
  if ! out=$(clang-format --dry-run -Werror --style=file "$f" 2>&1); then
    echo "$f: $(grep -c 'error:' <<<"$out") places differ from .clang-format"
    bad=$((bad + 1))
  fi
done
if ((bad)); then
  echo "$bad of ${#files[@]} files are not laid out by .clang-format (clang-format $(clang-format --version | grep -o '[0-9][0-9.]*' | head -1))"
  exit 1
fi
echo "all ${#files[@]} C and C++ sources follow .clang-format"
