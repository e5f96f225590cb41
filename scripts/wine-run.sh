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
# On a loaded machine Wine now and then fails to start a program at all: it
# ends at once, non-zero, having printed nothing on either stream.  Such a
# start is tried once more; a program that ran and failed has said why (on
# standard output or standard error) and is not.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
status=0
"$wine_dir/wine64" "$@" >"$out" 2>"$err" || status=$?
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  status=0
  "$wine_dir/wine64" "$@" >"$out" 2>"$err" || status=$?
fi
cat "$out"
cat "$err" >&2
exit "$status"
