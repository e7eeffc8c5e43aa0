#!/usr/bin/env bash
# Makes the packages the Windows self-extractor's suite unpacks, with the Linux tools of a plain build:
#   make-standin-packages.sh NATIVE_BUILD_DIR SKV_SFX_EXE OUT_DIR
# OUT_DIR/SkyvanePackage.exe is skv-package's package around the Windows stub (skv-sign's trailer);
# OUT_DIR/SkyvanePackage-authenticode.exe is the same package signed again by osslsigncode, as a
# maker signs for Windows. Both unpack to a.txt and sub/b.txt.
set -euo pipefail
[[ $# -eq 3 ]] || { echo "usage: $0 NATIVE_BUILD_DIR SKV_SFX_EXE OUT_DIR" >&2; exit 2; }
native=$1 stub=$2 out=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

if [[ ! -x $native/bin/skv-package ]]; then
    [[ -f $native/build.ninja ]] || cmake -S "$source_dir" -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$native" -j2 --target skv-package >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Skyvane Test Maker" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/content/sub"
printf 'new a' >"$work/content/a.txt"
printf 'b' >"$work/content/sub/b.txt"

mkdir -p "$out"
"$native/bin/skv-package" --folder "$work/content" --out "$out/SkyvanePackage.exe" \
    --version-file "$out/skyvane.ini.xml" --version 1.0.1 --language en --channel release \
    --key "$work/key.pem" --cert "$work/cert.pem" --stub "$stub" >/dev/null
rm -f "$out/SkyvanePackage-authenticode.exe"
osslsigncode sign -h sha256 -certs "$work/cert.pem" -key "$work/key.pem" \
    -in "$out/SkyvanePackage.exe" -out "$out/SkyvanePackage-authenticode.exe" >/dev/null
