#!/usr/bin/env bash
# The native side of the launcher's end-to-end suite under Wine:
#
#   tests/win32/e2e/e2e-fixture.sh NATIVE_BUILD_DIR WINDOWS_BIN_DIR TEST_PROGRAM
#
# makes a code-signing PKI (the maker's trusted root and a foreign root, each with a leaf named as the
# maker) and a TLS authority with a certificate for 127.0.0.1; signs the Windows transfer and update
# libraries and the packages the suite publishes with Authenticode; starts the native product server
# on a free loopback port over a served folder; and runs TEST_PROGRAM in a Wine session of its own with
# SKV_E2E_* in its environment; the report receiver listens on 127.0.0.1:443. Wine 8's Root store is
# the host's CA bundle read by each process, so the run sees a private mount where that bundle also
# holds the test roots. Needs root (the private network and mount).
# SKV_E2E_DISPLAY=1 (the window suite): it also packs the scanner stand-in, and the session gets an
# Xvfb display of its own.
set -euo pipefail
die() {
    echo "e2e-fixture: $*" >&2
    exit 2
}
[[ $# -eq 3 ]] || die "usage: e2e-fixture.sh NATIVE_BUILD_DIR WINDOWS_BIN_DIR TEST_PROGRAM"
native=$(cd "$1" && pwd)/bin
server=$native/skv-product-server
bin=$(cd "$2" && pwd)
program=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
# The usage report goes to port 443: the run has a network of its own (loopback only) and a mount
# namespace of its own (for the CA bundle below).
if [[ -z ${SKV_E2E_PRIVATE:-} ]]; then
    exec unshare --net --mount --propagation private env SKV_E2E_PRIVATE=1 bash "$0" "$@"
fi
ip link set lo up
for tool in skv-product-server skv-report-receiver skv-package skv-scramble; do
    [[ -x $native/$tool ]] || die "$native/$tool is missing: build it in a plain Linux build first"
done
for file in SKVLauncher.exe libcurl.dll RuRoruve64.dll skv-test-child.exe skv-sfx.exe SkyvaneTray.exe; do
    [[ -f $bin/$file ]] || die "$bin/$file is missing"
done
for file in NimbraHdler.dll Quarra64.dll; do
    [[ -f $bin/$file ]] || die "$bin/$file is missing"
done
for tool in openssl osslsigncode unshare python3; do
    command -v $tool >/dev/null || die "$tool is missing (scripts/install-deps.sh)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/skv-e2e-win-XXXXXX")
pids=()
cleanup() {
    umount /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
source "$source_dir/tests/win32/fixture-servers.sh"
cd "$work"

source "$source_dir/scripts/win-pki.sh"
win_pki_init
win_pki_root maker-root "/CN=Skyvane E2E Code Root" 3
win_pki_root foreign-root "/CN=Skyvane E2E Foreign Root" 3
win_pki_root tls-root "/CN=Skyvane E2E TLS Root" 3
win_pki_leaf maker maker-root "/O=Zorvik Labs, Inc./CN=Zorvik Labs, Inc." codesign 2
win_pki_leaf foreign foreign-root "/O=Zorvik Labs, Inc./CN=Zorvik Labs, Inc." codesign 2
win_pki_leaf server tls-root "/CN=127.0.0.1" server 2

sign() { win_pki_sign "$@"; } # SIGNER IN OUT
mkdir -p deploy/tdw site
cp "$bin/SKVLauncher.exe" deploy/
sign maker "$bin/libcurl.dll" deploy/libcurl.dll
# The Schannel "libcurl.dll" needs no OpenSSL libraries, but the launcher copies all three shared files
# into the program folder: the deployment carries signed stand-ins under their names.
cp deploy/libcurl.dll deploy/libeay32.dll
cp deploy/libcurl.dll deploy/ssleay32.dll
cp tls-root.pem deploy/curl-ca-bundle.crt
sign maker "$bin/RuRoruve64.dll" deploy/tdw/RuRoruve64.dll
# Packages the suite publishes: a program that is no extractor ("-y" ends it with 2), signed by the
# maker and signed in the maker's name under the foreign root.
mkdir packages
sign maker "$bin/skv-test-child.exe" packages/not-an-extractor.exe
sign foreign "$bin/skv-test-child.exe" packages/foreign-signed.exe
# Program packages as a maker publishes them: the Linux packer around the Windows extractor, then
# Authenticode. Each holds "payload.txt" (its version) and the scanner's scrambled "config.xml".
package() { # VERSION SIGNER OUT [CONFIGURATION [TRAY_PROGRAM]]
    mkdir -p "content-$1"
    if [[ -n ${5:-} ]]; then
        mkdir -p "content-$1/tray"
        cp "$5" "content-$1/tray/SkyvaneTray.exe"
    fi
    printf '%s' "$1" >"content-$1/payload.txt"
    printf '%s' "${4:-<configuration><workingdirectories/></configuration>}" >config.plain
    "$native/skv-scramble" config.plain "content-$1/config.xml"
    "$native/skv-package" --folder "content-$1" --out "package-$1.exe" --version-file "version-$1.xml" \
        --version "$1" --language en --channel e2e --key maker.key --cert maker-chain.pem --stub "$bin/skv-sfx.exe" \
        >/dev/null
    sign "$2" "package-$1.exe" "$3"
}
package 1.0.0 maker packages/1.0.0.exe
package 1.0.1 maker packages/1.0.1.exe
package 1.0.2 foreign packages/foreign-1.0.2.exe
# The window suite (SKV_E2E_DISPLAY=1) ends with the launch: a package that carries the maker-signed
# scanner stand-in.
if [[ -n ${SKV_E2E_DISPLAY:-} ]]; then
    [[ -f $bin/skyvane.bin ]] || die "$bin/skyvane.bin is missing"
    mkdir -p content-1.1.0
    sign maker "$bin/skyvane.bin" content-1.1.0/skyvane.bin
    package 1.1.0 maker packages/scanner-1.1.0.exe
fi
# One that carries the maker's tray program in its "tray" folder.
package 1.3.0 maker packages/tray-1.3.0.exe "" "$bin/SkyvaneTray.exe"

start_server product port "$server" --cert server.pem --key server.key --root site || die "the product server did not start"
: >reports.txt
start_server receiver receiver_port "$native/skv-report-receiver" --cert server.pem --key server.key --out reports.txt ||
    die "the report receiver did not start"

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# The components' and the filter's runs: a package whose configuration names the pattern folder and
# enables the filter at this server, carrying the signed filter library; and the engine in two
# versions, each the Windows stand-in with its version text patched in, signed by the maker (and once
# in the maker's name under the foreign root).
mkdir -p content-1.2.0 components
sign maker "$bin/NimbraHdler.dll" content-1.2.0/NimbraHdler.dll
package 1.2.0 maker packages/1.2.0.exe "<configuration><workingdirectories><directory name=\"pattern\" \
path=\"pattern\"/></workingdirectories><modules><module name=\"Nimbra\"><enable>true</enable><server>\
https://127.0.0.1:$port/nimbra/</server></module></modules></configuration>"
cp tls-root.pem deploy/tdw/ca-bundle.crt
for version in 6.0.1195 6.1.1203; do
    python3 - "$bin/Quarra64.dll" "engine-$version.dll" "$version" <<'PY'
import re, sys
data = open(sys.argv[1], "rb").read()
marker = b"SKV-QUARRA-ENGINE-VERSION="
at = re.search(re.escape(marker) + rb"[0-9]", data).start() + len(marker)
room, version = 48 - len(marker) - 1, sys.argv[3].encode()
open(sys.argv[2], "wb").write(data[:at] + version + b"\0" * (room - len(version)) + data[at + room:])
PY
    sign maker "engine-$version.dll" "components/Quarra64-$version.dll"
done
sign foreign engine-6.1.1203.dll components/Quarra64-foreign.dll
export SKV_E2E_COMPONENTS=$(windows_path "$work/components")
export SKV_E2E_FILES=$(windows_path "$work/deploy") SKV_E2E_SERVER=https://127.0.0.1:$port/
export SKV_E2E_PACKAGES=$(windows_path "$work/packages") SKV_E2E_SITE=$(windows_path "$work/site")
export SKV_E2E_REPORTS=$(windows_path "$work/reports.txt")
export SKV_E2E_TRAY=$(windows_path "$bin/SkyvaneTray.exe")
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
host_bundle=/etc/ssl/certs/ca-certificates.crt
[[ -f $host_bundle ]] || die "$host_bundle is missing (package ca-certificates)"
cat "$host_bundle" maker-root.pem tls-root.pem >bundle.crt
mount --bind "$work/bundle.crt" "$host_bundle"
# Wine's sockets are made by its server, so the suite needs a Wine session of its own in this network.
status=0
if [[ -n ${SKV_E2E_DISPLAY:-} ]]; then
    # The window suite's session takes an Xvfb display of its own, started in this network.
    bash "$source_dir/tests/win32/run-with-display.sh" "$bin/.." "$program" || status=$?
    exit $status
fi
"$source_dir/scripts/wine-tests.sh" session "$bin/.." "$source_dir/scripts/wine-tests.sh" run "$program" || status=$?
exit $status
