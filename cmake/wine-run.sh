#!/bin/sh
# Runs a Windows program under Wine in the given prefix:
#   wine-run.sh PREFIX PROGRAM [ARGS...]
# The first run starts a persistent wineserver and the prefix's services with
# their output detached: services started by a test would inherit its pipes
# and keep the caller (ctest, execute_process) waiting until they exit.
set -e
WINEPREFIX=$1
shift
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winemenubuilder.exe=d}"
# Wine reads the Unix command line in the locale's character set; the tests
# pass UTF-8 names.
export LC_ALL=C.UTF-8
WINE=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
WINESERVER=${WINESERVER:-$(command -v wineserver || echo /usr/lib/wine/wineserver64)}
mkdir -p "$WINEPREFIX"
# Kept for a minute after the last program ends, so a test run starts each
# program quickly; exits non-zero when a server is already running.
"$WINESERVER" -p60 </dev/null >/dev/null 2>&1 || true
"$WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
exec "$WINE" "$@"
