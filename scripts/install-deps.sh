#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the fuzz targets need
# on a Debian machine.  Runs apt-get only for packages that are missing, and
# npm only when Sentry's reader of the pinned version is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git      # build
  libucl-dev                         # the UCL compression library (NRV2E)
  nettle-dev                         # SHA-256 of source files (vornapdb --source-path)
  libgtest-dev libgmock-dev          # unit tests
  libbenchmark-dev                   # benchmarks
  clang libclang-rt-dev              # libFuzzer targets (the runtime of the default clang)
  gcc-mingw-w64-i686 gcc-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64  # PE fixtures, windres
  wine64                             # runs the 64-bit fixtures and the Windows tests
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix  # the Windows programs (posix thread model)
  dpkg-dev                           # apt-get source (UCL for Windows), the .deb's dependencies
  zip                                # the Windows release archives (scripts/build-windows.sh)
  tzdata                             # Paris time for the daylight saving tests (both builds)
  python3                            # the manual pages (cmake/help-to-man.py), sample and crash demo MAP files
  man-db groff-base                  # the manual pages' tests: man and groff judge them
  lintian                            # Debian's checker of the .deb (scripts/check-package.sh)
  clang-format                       # the layout check (scripts/check-format.sh)
  llvm lldb                          # the PDB readers that judge vornapdb (llvm-pdbutil, llvm-symbolizer, lldb; llvm-readobj for its binding)
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm fetches Sentry's reader below; any npm will do (Debian's, or one that
# came with another Node.js).
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Sentry's PDB reader, another judge of vornapdb (sentry-cli debug-files
# check): the npm package that ships the Linux binary, into a cache folder
# (not the system's npm tree), where the tests look for it
# (tests/vornapdb/VornaPdbTestSupport.h: SentryCli).
sentry_version=3.8.2
tools_dir="${VORNA_TOOLS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vornapack}"
sentry_cli="$tools_dir/npm/node_modules/@sentry/cli-linux-x64/bin/sentry-cli"
if ! { [ -x "$sentry_cli" ] && "$sentry_cli" --version 2>/dev/null | grep -qx "sentry-cli $sentry_version"; }; then
  mkdir -p "$tools_dir/npm"
  npm install --prefix "$tools_dir/npm" --no-save --no-audit --no-fund --loglevel=error \
    "@sentry/cli-linux-x64@$sentry_version"
fi
