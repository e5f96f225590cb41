#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the same tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a replay of the
# fuzz targets' seed corpora; then the Windows leg: the win64 build with its
# tests under wine64, and the win32 build (nothing of it can run here).
# Tests that need the shared test data, mingw-w64 or wine64 fail here when
# those are missing (they only skip in a tree configured without
# VORNA_REQUIRE_TESTDATA).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Every step says which leg it belongs to; a failure names the leg and the
# step, and a failing ctest run prints each failed test's own output again at
# the end (scripts/ctest-failures.sh), so the failure explains itself.
leg="setup"
trap 'echo "== FAILED: the $leg leg, at scripts/test.sh line $LINENO: $BASH_COMMAND"' ERR
# run_ctest LEG BUILD_DIR [ctest args...]
run_ctest() {
  local name=$1 dir=$2
  shift 2
  if ! ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"; then
    scripts/ctest-failures.sh "$dir" "$name"
    return 1
  fi
}

linux_start=$SECONDS
leg="Linux release"
echo "== $leg: build and tests"
cmake --preset release -DVORNA_REQUIRE_TESTDATA=ON >/dev/null
cmake --build build -j"$jobs"
run_ctest "$leg" build

leg="Linux ASan/UBSan"
echo "== $leg: AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan -DVORNA_REQUIRE_TESTDATA=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_ctest "$leg" build-asan

leg="Linux fuzz"
echo "== $leg: fuzz targets, build and replay of the seed corpora"
scripts/fuzz.sh replay

leg="Linux package"
echo "== $leg: the .deb built twice (byte-identical), lintian, manual pages"
scripts/check-package.sh
echo "== Linux leg: $((SECONDS - linux_start)) s"

windows_start=$SECONDS
leg="Windows win64"
echo "== $leg: dependencies (UCL, googletest), win64 build, tests under wine64"
scripts/win-deps.sh
cmake --preset win64 >/dev/null
cmake --build build-win64 -j"$jobs"
scripts/wine-ctest.sh build-win64 || { scripts/ctest-failures.sh build-win64 "$leg (wine64)"; false; }
leg="Windows win32"
echo "== $leg: build"
cmake --preset win32 >/dev/null
cmake --build build-win32 -j"$jobs"
echo "== Windows leg: $((SECONDS - windows_start)) s"

leg="format"
echo "== $leg: every C and C++ source laid out by the tree's .clang-format"
scripts/check-format.sh
