#!/usr/bin/env bash
# Packs a copy of the sample module (sample/sample.exe with its MAP file) and
# shows what happened: installs what is missing, builds the three programs,
# copies sample/ to a temporary folder (the repository stays clean), runs
# vornapack there and prints the exit status, the output, the files before
# and after, and what vornainfo reads back (the summary); then writes the
# sample's PDB with vornapdb and shows one address answered twice: by
# vornainfo from the embedded data and by a PDB reader (llvm-symbolizer)
# from the PDB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

echo "== dependencies"
bash scripts/install-deps.sh

echo "== build"
cmake --preset release >/dev/null
cmake --build build --target vornapack vornainfo vornapdb -j"$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vornapack-sample.XXXXXX")
# The module first, then its MAP file, so the MAP is never the older one.
cp sample/sample.exe "$work/"
cp sample/sample.map "$work/"
before=$(stat -c %s "$work/sample.exe")

echo "== files before, in $work"
ls -l --time-style=+%H:%M:%S "$work"

echo "== vornapack sample.exe"
set +e
(cd "$work" && "$root/build/bin/vornapack" sample.exe >"$work/.stdout" 2>"$work/.stderr")
status=$?
set -e
echo "exit status: $status"
echo "standard output ($(stat -c %s "$work/.stdout") bytes):"
cat "$work/.stdout"
echo "standard error ($(stat -c %s "$work/.stderr") bytes):"
cat "$work/.stderr"
rm -f "$work/.stdout" "$work/.stderr"

echo "== files after"
ls -l --time-style=+%H:%M:%S "$work"
after=$(stat -c %s "$work/sample.exe")
echo "sample.exe: $before -> $after bytes ($((after - before)) bytes added)"
if cmp -s sample/sample.exe "$work/sample.exe"; then
  echo "the module is unchanged"
elif command -v i686-w64-mingw32-objdump >/dev/null; then
  echo "sections (name, size, address) that changed, < before, > after:"
  sections() { i686-w64-mingw32-objdump -h "$1" | awk '/^ *[0-9]+ \./ {print "  " $2, $3, $4}'; }
  diff <(sections sample/sample.exe) <(sections "$work/sample.exe") | grep '^[<>]' || true
fi
if [ "$status" -eq 0 ]; then
  # What was embedded, read back: the summary.
  echo "== vornainfo sample.exe"
  build/bin/vornainfo "$work/sample.exe" || true
  # The PDB of the same data, the module bound to it.
  echo "== vornapdb sample.exe"
  set +e
  build/bin/vornapdb "$work/sample.exe"
  pdbStatus=$?
  set -e
  echo "exit status: $pdbStatus"
  ls -l --time-style=+%H:%M:%S "$work/sample.pdb" 2>/dev/null || true
  # One address of the sample's code (Checksum, at 0001:0000060C of
  # sample/sample.map), from the embedded data and from the PDB.
  echo "== vornainfo sample.exe 0x0040160C (the embedded data)"
  build/bin/vornainfo "$work/sample.exe" 0x0040160C || true
  echo "== llvm-symbolizer --obj=sample.exe 0x0040160C (the PDB)"
  if [ "$pdbStatus" -ne 0 ]; then
    echo "(no PDB was written)"
  elif command -v llvm-symbolizer >/dev/null; then
    (cd "$work" && llvm-symbolizer --obj=sample.exe 0x0040160C) || true
  else
    echo "(llvm-symbolizer is missing: Debian package llvm, which scripts/install-deps.sh installs)"
  fi
fi
echo "(the copy stays in $work)"
exit "$status"
