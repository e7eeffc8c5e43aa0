#!/usr/bin/env bash
# Runs the Windows build's programs under Wine.
#
#   scripts/wine-tests.sh session BUILD_DIR COMMAND [ARGS...]
#       a fresh Wine prefix under BUILD_DIR/wine for this run, one wineserver kept for the whole run,
#       COMMAND (e.g. ctest) run inside it; the wineserver is ended and the prefix removed afterwards
#       (SKV_WINE_KEEP_PREFIX=1 keeps it). Exits with COMMAND's status.
#   scripts/wine-tests.sh run PROGRAM [ARGS...]
#       one Windows program inside the current session (CTest's cross-compiling emulator).
set -euo pipefail

die() {
    echo "wine-tests: $*" >&2
    exit 2
}

# No installer dialogs (Mono, Gecko), no debug output.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
command -v wine >/dev/null || die "wine is missing (run scripts/install-deps.sh)"

mode=${1:-}
shift || true
case $mode in
run)
    [[ -n ${SKV_WINE_SESSION:-} && ${WINEPREFIX:-} == "$SKV_WINE_SESSION" ]] ||
        die "no Wine session: start the run with 'scripts/wine-tests.sh session BUILD_DIR ctest ...'"
    exec wine "$@"
    ;;
session)
    [[ $# -ge 2 ]] || die "usage: scripts/wine-tests.sh session BUILD_DIR COMMAND [ARGS...]"
    build=$(cd "$1" && pwd)
    shift
    mkdir -p "$build/wine"
    WINEPREFIX=$(mktemp -d "$build/wine/run-XXXXXX")
    export WINEPREFIX SKV_WINE_SESSION=$WINEPREFIX
    end_session() {
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        [[ ${SKV_WINE_KEEP_PREFIX:-0} == 1 ]] || rm -rf "$WINEPREFIX"
    }
    trap end_session EXIT
    trap 'exit 130' INT TERM
    # One server for every program of the run: each Wine start then joins it instead of starting
    # (and tearing down) its own.
    wineserver -p
    wine wineboot -i >/dev/null 2>&1 || die "cannot create the Wine prefix $WINEPREFIX"
    # A crashing program must end with its exception code, not start the debugger (which waits,
    # spinning, for an answer nobody gives). Without a Debugger value Wine starts winedbg anyway; a
    # command that cannot start makes it give up.
    wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f \
        >/dev/null 2>&1 || die "cannot switch the crash debugger off"
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 ||
        die "cannot switch the crash dialog off"
    # Without a display the desktop gets no window driver and every CreateWindowExW fails (1400): the
    # null driver makes windows that work without one (hidden ones, as the tray program's). The
    # desktop starts with the first window, so the server restarts after the change.
    if [[ -z ${DISPLAY:-} ]]; then
        wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1 ||
            die "cannot select the null window driver"
        wineserver -k 2>/dev/null || true
        wineserver -w 2>/dev/null || true
        wineserver -p
    fi
    # The desktop's process starts with the first window of the run and lives as long as the server,
    # keeping the standard handles it inherited: started here it holds none of a test's output pipes
    # (which CTest would wait on until its time-out).
    wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || die "cannot start the desktop"
    status=0
    "$@" || status=$?
    exit $status
    ;;
*)
    die "usage: scripts/wine-tests.sh session BUILD_DIR COMMAND [ARGS...] | run PROGRAM [ARGS...]"
    ;;
esac
