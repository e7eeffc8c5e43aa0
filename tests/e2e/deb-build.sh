#!/usr/bin/env bash
# Builds the Debian package of the build folder BUILD into BUILD/package (the one .deb there).
set -euo pipefail
build=$1
rm -rf "$build/package"
mkdir -p "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/package/cpack.log" 2>&1 ||
    { cat "$build/package/cpack.log"; exit 1; }
rm -rf "$build/package/_CPack_Packages"
ls "$build"/package/*.deb
dpkg-deb --info "$build"/package/*.deb
