#!/usr/bin/env bash
# The Windows release: installs what is missing, builds vornapack.exe,
# vornainfo.exe and vornapdb.exe for 64-bit (win64) and 32-bit (win32) Windows, runs the
# win64 tests under wine64 and writes
#   dist/vornapack-VERSION-win64.zip and dist/vornapack-VERSION-win32.zip
# (both programs, LICENSE, README.md and the source of the UCL and Nettle libraries they
# link statically).  Two runs on the same commit give identical archives.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
scripts/install-deps.sh
scripts/win-deps.sh
version=$(sed -n 's/^project(VORNAPack.* VERSION \([0-9.]*\)).*/\1/p' CMakeLists.txt)
# Every file of the archives carries the commit's time.
# ("YYYY-MM-DD HH:MM:SS UTC", as touch reads it); zip -X stores no extra
# fields (no change times, no owners), so the archive depends on nothing else.
stamp=$(TZ=UTC git log -1 --format=%cd --date=format-local:'%Y-%m-%d %H:%M:%S UTC' 2>/dev/null ||
        echo "2026-01-01 00:00:00 UTC")

# strip (run by cmake --install --strip) writes the current time into a PE
# header unless SOURCE_DATE_EPOCH is set: keep the zero the linker wrote.
export SOURCE_DATE_EPOCH=0

for arch in win64 win32; do
  echo "== $arch build"
  cmake --preset $arch >/dev/null
  cmake --build build-$arch -j"$jobs"
  if [ $arch = win64 ] && [ "${VORNA_SKIP_WINE_TESTS:-0}" != 1 ]; then
    echo "== $arch tests under wine64"
    scripts/wine-ctest.sh build-$arch
  fi
  stage=$root/build-$arch/release/vornapack-$version-$arch
  rm -rf "$stage"
  cmake --install build-$arch --prefix "$stage" --strip >/dev/null
  mv "$stage"/bin/*.exe "$stage"/
  rmdir "$stage/bin"
  cp LICENSE README.md "$stage"/
  mkdir -p "$stage/docs"
  cp docs/*.md "$stage/docs/"
  mkdir -p "$stage/ucl-source"
  cp build-deps/ucl-src/ucl_*.dsc build-deps/ucl-src/ucl_*.orig.tar.* build-deps/ucl-src/ucl_*.debian.tar.* "$stage/ucl-source/"
  mkdir -p "$stage/nettle-source"
  cp build-deps/nettle-src/nettle_*.dsc build-deps/nettle-src/nettle_*.orig.tar.* \
    build-deps/nettle-src/nettle_*.debian.tar.* "$stage/nettle-source/"
  mkdir -p dist
  rm -f "dist/vornapack-$version-$arch.zip"
  (cd "$stage/.." && find "vornapack-$version-$arch" -print0 | LC_ALL=C sort -z |
     xargs -0 touch -h -d "$stamp" &&
   find "vornapack-$version-$arch" -type f | LC_ALL=C sort >files.txt &&
   zip -q -X -D "$root/dist/vornapack-$version-$arch.zip" -@ <files.txt)
  echo "dist/vornapack-$version-$arch.zip"
done
