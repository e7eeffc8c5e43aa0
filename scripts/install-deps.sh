#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (only those still missing).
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
    # the demo's screenshot of the window under Xvfb (import); Arial's metric twin for the drawn caption
    imagemagick fonts-liberation2
    # the Debian package's tests: cpack's dpkg-shlibdeps, lintian, unit, desktop-entry and man-page checks
    dpkg-dev lintian systemd desktop-file-utils man-db file
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

run_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
echo "Installing: ${missing[*]}"
run_root apt-get update -qq
run_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
