#!/usr/bin/env bash
# The progress window's cost side by side: the Linux build's bench_window (GTK) and the Windows
# build's bench_window_win32.exe under Wine, each on an Xvfb of its own, in one run.
#   bench/window_wine_vs_linux.sh [LINUX_BUILD=build] [WINDOWS_BUILD=build-win] [SECONDS=3]
# CPU is the launcher process's own (the X server, and under Wine the wineserver, are not counted).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
linux=${1:-build}
windows=${2:-build-win}
seconds=${3:-3}
[[ -x $linux/bin/bench_window || -x $linux/bench/bench_window ]] || { echo "build bench_window in $linux first" >&2; exit 2; }
[[ -f $windows/bin/bench_window_win32.exe ]] || { echo "build bench_window_win32 in $windows first" >&2; exit 2; }
program=$linux/bin/bench_window
[[ -x $program ]] || program=$linux/bench/bench_window

echo "== Linux (GTK 3, X11)"
"$program" --benchmark_counters_tabular=true 2>/dev/null | grep -E "BM_WindowAnimation|first_frame" || true

echo "== Windows backend under Wine"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$root/assets/dlstr.xml" "$root/assets/Skyvane_downloader.bmp" "$folder/"
bash "$root/tests/win32/run-with-display.sh" "$windows" "$windows/bin/bench_window_win32.exe" "$seconds" "Z:$folder"
