#!/usr/bin/env bash
# The Linux package: builds vornapack, vornainfo and vornapdb (Release, no
# tests) and writes dist/vornapack_VERSION_ARCH.deb with the three programs
# (stripped), their manual pages, and Debian's changelog and copyright files.
#   scripts/build-linux-package.sh [OUTDIR [BUILDDIR]]   (dist, build-package)
# Reproducible: every time stamp in the package (file times, archive members,
# the manual pages' and changelog's date) is the last commit's time, or
# SOURCE_DATE_EPOCH when that is set, and the build folder is left out of
# the programs, so two builds of one commit give byte-identical packages.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-dist}
scripts/install-deps.sh
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date -r CMakeLists.txt +%s)
fi
export SOURCE_DATE_EPOCH
build=${2:-build-package}
rm -rf "$build"
# Debian's own build flags: hardening (fortified functions, stack protector,
# full RELRO with immediate binding) and -ffile-prefix-map for the folder.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF \
  "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)" >/dev/null
cmake --build "$build" -j"$(nproc)"
mkdir -p "$out"
out=$(cd "$out" && pwd)
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
