#!/usr/bin/env bash
# Runs one Windows test program under Wine on an Xvfb display of its own, in a Wine session of its
# own: Wine's desktop process takes its display when the session starts, so a session begun without
# one (the other suites') cannot show windows.
#   tests/win32/run-with-display.sh BUILD_DIR PROGRAM [ARGS...]
set -euo pipefail
[[ $# -ge 2 ]] || { echo "usage: run-with-display.sh BUILD_DIR PROGRAM [ARGS...]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
shift
command -v Xvfb >/dev/null || { echo "run-with-display: Xvfb is missing (package xvfb)" >&2; exit 2; }

scratch=$(mktemp -d)
mkfifo "$scratch/display"
# Xvfb picks a free display number and writes it to the pipe; a black root is the desktop the tests
# expect to see through the window's cut corners.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -br -noreset 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$scratch"' EXIT
read -r number <"$scratch/display" || { echo "run-with-display: Xvfb did not start" >&2; exit 2; }
export DISPLAY=:$number
unset SKV_WINE_SESSION WINEPREFIX
"$root/scripts/wine-tests.sh" session "$build" wine "$@"
