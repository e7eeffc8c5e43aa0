#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (only those still missing).
#   scripts/install-deps.sh [demo | demo-windows]   only what scripts/demo.sh [--windows] builds and runs
# With $SKV_APT_LOG set, apt-get's own output goes to that file instead of the terminal.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config git
    libexpat1-dev libjsoncpp-dev libssl-dev openssl
    libcurl4 libcurl4-openssl-dev
    libproxy-dev libproxy1-plugin-webkit libcpp-httplib-dev libarchive-dev
    libgtk-3-dev xvfb xdotool
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-format
    tinyproxy ca-certificates
    # the Windows cross-build: mingw-w64 (posix threads), zlib for it, the dependency sources
    # (dpkg-source; googletest's own source), and Wine for its tests
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    dpkg-dev googletest wine wine64
    # the Windows signature tests: Authenticode signing of the test files, the catalog writer
    osslsigncode python3
    # the demo's screenshot of the window under Xvfb (import); Arial's metric twin for the drawn caption
    imagemagick fonts-liberation2
    # the Debian package's tests: cpack's dpkg-shlibdeps, lintian, unit, desktop-entry and man-page checks
    dpkg-dev lintian systemd desktop-file-utils man-db file
    # a published server folder served by a static web server
    nginx
)
# The demo: the launcher, the tools and the maker's stand-ins (no tests or benchmarks), and the
# window's screenshot under Xvfb.
if [ "${1:-}" = demo ] || [ "${1:-}" = demo-windows ]; then
    packages=(
        build-essential cmake ninja-build pkg-config
        libexpat1-dev libjsoncpp-dev libssl-dev openssl libcurl4
        libproxy-dev libcpp-httplib-dev libarchive-dev libgtk-3-dev
        xvfb xdotool imagemagick fonts-liberation2
    )
fi
# The demo under Wine: the demo's packages and the Windows cross-build, Wine, Authenticode signing
# and the private network (ip).
if [ "${1:-}" = demo-windows ]; then
    packages+=(
        g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
        dpkg-dev googletest wine wine64 osslsigncode python3 iproute2
    )
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

run_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing ${#missing[@]} Debian packages: ${missing[*]}${SKV_APT_LOG:+ (log: $SKV_APT_LOG)}"
apt() {
    if [ -n "${SKV_APT_LOG:-}" ]; then
        run_root env DEBIAN_FRONTEND=noninteractive apt-get -qq "$@" >>"$SKV_APT_LOG" 2>&1 ||
            { echo "apt-get $1 failed; the end of $SKV_APT_LOG:" >&2; tail -n 20 "$SKV_APT_LOG" >&2; exit 1; }
    else
        run_root env DEBIAN_FRONTEND=noninteractive apt-get -qq "$@"
    fi
}
apt update
apt install -y --no-install-recommends "${missing[@]}"
