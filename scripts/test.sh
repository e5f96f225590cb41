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

linux_start=$SECONDS
echo "== release build and tests"
cmake --preset release -DVORNA_REQUIRE_TESTDATA=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
cmake --preset asan -DVORNA_REQUIRE_TESTDATA=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== fuzz targets: build and replay seed corpora"
scripts/fuzz.sh replay
echo "== Linux leg: $((SECONDS - linux_start)) s"

windows_start=$SECONDS
echo "== Windows: dependencies (UCL, googletest), win64 build, tests under wine64"
scripts/win-deps.sh
cmake --preset win64 >/dev/null
cmake --build build-win64 -j"$jobs"
scripts/wine-ctest.sh build-win64
echo "== Windows: win32 build"
cmake --preset win32 >/dev/null
cmake --build build-win32 -j"$jobs"
echo "== Windows leg: $((SECONDS - windows_start)) s"
