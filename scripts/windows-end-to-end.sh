#!/usr/bin/env bash
# End to end check of the Windows programs under wine64 against the Linux
# build: scripts/windows-end-to-end.sh [LINUX_BUILD] [WIN64_BUILD]
#   - vornapack.exe on the sample module and on the PE32+ fixture
#     (tests/fixtures, built by the Linux build) gives modules byte-identical
#     to the Linux vornapack's;
#   - vornainfo.exe shows the same as the Linux vornainfo (line ends aside);
#   - the rewritten PE32+ fixture runs under wine64 and lists all its
#     resources, the embedded VORNA among them.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
linux=$(cd "${1:-build}" && pwd)
win=$(cd "${2:-build-win64}" && pwd)
fixture=$linux/tests/platform/pe/fixtures/pe64-app.exe
[ -f "$fixture" ] || { echo "end-to-end: $fixture missing (build the Linux tree first)" >&2; exit 1; }
run() { "$root/scripts/wine-run.sh" "$win/wineprefix" "$@" </dev/null; }
winpath() { echo "Z:$1" | tr / '\\'; }
work=$(mktemp -d)
trap 'rm -rf "$work"; WINEPREFIX=$win/wineprefix /usr/lib/wine/wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
status=0
for case in sample fixture; do
  for side in linux windows; do
    d=$work/$case-$side
    mkdir -p "$d"
    if [ $case = sample ]; then cp sample/sample.exe "$d/App.exe"; else cp "$fixture" "$d/App.exe"; fi
    cp sample/sample.map "$d/App.map"
    touch -d '2026-01-01 10:00:00' "$d/App.exe"
    touch -d '2026-01-01 10:00:10' "$d/App.map"
  done
  "$linux/bin/vornapack" "$work/$case-linux/App.exe"
  run "$win/bin/vornapack.exe" "$(winpath "$work/$case-windows/App.exe")" >"$work/$case-pack.out"
  if cmp -s "$work/$case-linux/App.exe" "$work/$case-windows/App.exe"; then
    echo "$case: vornapack.exe output byte-identical to Linux vornapack"
  else
    echo "$case: vornapack.exe output DIFFERS from Linux vornapack"; status=1
  fi
  "$linux/bin/vornainfo" "$work/$case-linux/App.exe" 0x401000 >"$work/$case-linux.info"
  run "$win/bin/vornainfo.exe" "$(winpath "$work/$case-windows/App.exe")" 0x401000 | tr -d '\r' >"$work/$case-windows.info"
  if diff -q "$work/$case-linux.info" "$work/$case-windows.info" >/dev/null; then
    echo "$case: vornainfo.exe answers as Linux vornainfo ($(wc -l <"$work/$case-linux.info") lines)"
  else
    echo "$case: vornainfo.exe answers DIFFER"; diff "$work/$case-linux.info" "$work/$case-windows.info" | head; status=1
  fi
done
# The rewritten fixture runs and its loader finds every resource.
out=$work/fixture-windows/listing.txt
run "$work/fixture-windows/App.exe" "$(winpath "$out")" -self >/dev/null 2>&1 || true
if grep -q '^res #10 VORNA 0 ' "$out" && grep -q '^end' "$out" && ! grep -q '^error' "$out"; then
  echo "fixture: the rewritten PE32+ module runs under wine64 and lists $(grep -c '^res ' "$out") resources, VORNA included"
else
  echo "fixture: the rewritten PE32+ module's own listing is wrong:"; cat "$out" 2>/dev/null | head; status=1
fi
exit $status
