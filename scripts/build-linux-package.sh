#!/usr/bin/env bash
# The Linux package: builds vornapack, vornainfo and vornapdb (Release, no tests) and
# writes dist/vornapack_VERSION_ARCH.deb with the programs and the text of
# their manual pages (in /usr/share/doc/vornapack).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DVORNA_BUILD_TESTS=OFF >/dev/null
cmake --build build-package -j"$(nproc)"
mkdir -p dist
(cd build-package && cpack -G DEB -B "$PWD/../dist" >/dev/null)
rm -rf dist/_CPack_Packages
ls dist/*.deb
