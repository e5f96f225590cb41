#!/usr/bin/env bash
# The .deb as Debian sees it: builds it twice, each time from an empty build
# folder, requires the two packages to be byte-identical, and has lintian
# check it, failing on any error or warning; the manual pages inside are
# read back with man.
set -euo pipefail
cd "$(dirname "$0")/.."
# One time for both builds (the last commit's, unless given).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/build-linux-package.sh "$work/first" build-package >/dev/null
scripts/build-linux-package.sh "$work/second" build-package >/dev/null
first=$(ls "$work"/first/*.deb)
second=$(ls "$work"/second/*.deb)
if ! cmp "$first" "$second"; then
  echo "two builds of the package differ"
  exit 1
fi
echo "reproducible: $(basename "$first") $(sha256sum <"$first" | cut -c1-16), built twice"
# lintian refuses to run as root without saying so; its other output is the tags.
lintian --fail-on error,warning --display-level ">=warning" "$first" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning --display-level ">=warning" "$first" >/dev/null 2>&1 || {
  echo "lintian reports errors or warnings on $(basename "$first")"
  exit 1
}
echo "lintian: no error, no warning"
dpkg-deb -x "$first" "$work/root"
for page in "$work"/root/usr/share/man/man1/*.1.gz; do
  MANPAGER=cat MANWIDTH=80 man -l "$page" | head -1
done
