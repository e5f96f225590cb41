#!/usr/bin/env bash
# The emulator of the win64 build: scripts/wine-run.sh PREFIX PROGRAM [ARGS...]
# Runs a Windows program under wine64 in the given throw-away prefix (made
# on first use).  The Wine server and the prefix set-up start with their
# output on /dev/null: Wine's helper processes outlive the program and would
# otherwise hold the caller's pipes open.
set -euo pipefail
export WINEPREFIX=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
wine_dir=/usr/lib/wine
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine_dir/wineserver" -p </dev/null >/dev/null 2>&1 || true
  "$wine_dir/wine64" wineboot </dev/null >/dev/null 2>&1 || true
fi
"$wine_dir/wineserver" -p </dev/null >/dev/null 2>&1 || true
exec "$wine_dir/wine64" "$@"
