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
# The prefix is made once, by one process, and used only once it is whole:
# test discovery runs test programs in parallel (make -j) on a fresh prefix,
# where two wineboots could fill one prefix at once, or a program start while
# another process is still filling it (system.reg appears early).
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.vorna-ready" ]; then
    # 9>&-: the lock is this subshell's alone, never the long-lived server's.
    "$wine_dir/wineserver" -p </dev/null >/dev/null 2>&1 9>&- || true
    "$wine_dir/wine64" wineboot </dev/null >/dev/null 2>&1 9>&- || true
    touch "$WINEPREFIX/.vorna-ready"
  fi
) 9>"$WINEPREFIX/.vorna-lock"
"$wine_dir/wineserver" -p </dev/null >/dev/null 2>&1 || true
exec "$wine_dir/wine64" "$@"
