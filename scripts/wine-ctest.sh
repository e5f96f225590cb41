#!/usr/bin/env bash
# Runs a Windows build's tests under wine64: scripts/wine-ctest.sh BUILD_DIR [ctest args]
# A throw-away Wine prefix in the build folder; its server is started first
# with its output on /dev/null (Wine's helper processes otherwise keep
# ctest's pipes open: seconds per test, and hangs were seen) and stopped at
# the end.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
wine_dir=/usr/lib/wine
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
export PATH="$wine_dir:$PATH"
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1 || true
# Also on an existing prefix: wineboot starts the helper processes (services,
# devices) here, with their output on /dev/null, not inside a test.
wine64 wineboot </dev/null >/dev/null 2>&1
trap 'WINEPREFIX=$WINEPREFIX wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@" </dev/null
