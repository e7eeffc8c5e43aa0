#!/usr/bin/env bash
# Makes the demo's code-signing authority and signs deployed files with it.
#
#   scripts/demo-pki.sh SYSTEM_ROOT [FILE...]
#
# On first use it creates, with the openssl command, a demo root CA, an intermediate code-signing
# CA and a code-signing certificate for "Zorvik Labs, Inc." in the folder $SKV_DEMO_PKI (default:
# the folder beside SYSTEM_ROOT named "pki"); later runs reuse them. It installs the root as the
# trust anchors SYSTEM_ROOT/etc/skyvane/trusted-roots.pem and signs every FILE with skv-sign
# ($SKV_SIGN, default build/bin/skv-sign), replacing any earlier signature.
# Nothing of this is ever committed: keys are made on the machine that runs the demo.
set -euo pipefail

if [ $# -lt 1 ] || [ "$1" = "--help" ]; then
    sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
    [ $# -ge 1 ] && exit 0 || exit 2
fi
root=$(realpath -m "$1")
shift
top=$(cd "$(dirname "$0")/.." && pwd)
pki=${SKV_DEMO_PKI:-$(dirname "$root")/pki}
sign=${SKV_SIGN:-$top/build/bin/skv-sign}
[ -x "$sign" ] || { echo "demo-pki: $sign not found; build first" >&2; exit 1; }

mkdir -p "$pki" "$root/etc/skyvane/catalogs"
chmod 700 "$pki"

new_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
serial() { echo "0x$(openssl rand -hex 8)"; }

if [ ! -s "$pki/maker-chain.pem" ]; then
    umask 077
    new_key "$pki/root.key"
    openssl req -x509 -new -key "$pki/root.key" -out "$pki/root.pem" -days 825 -set_serial "$(serial)" \
        -subj "/O=Skyvane Demo/CN=Skyvane Demo Root CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

    new_key "$pki/ca.key"
    printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' >"$pki/ca.ext"
    openssl req -new -key "$pki/ca.key" -subj "/O=Skyvane Demo/CN=Skyvane Demo Code Signing CA" 2>/dev/null |
        openssl x509 -req -CA "$pki/root.pem" -CAkey "$pki/root.key" -set_serial "$(serial)" -days 825 \
            -extfile "$pki/ca.ext" -out "$pki/ca.pem" 2>/dev/null

    new_key "$pki/maker.key"
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' >"$pki/maker.ext"
    openssl req -new -key "$pki/maker.key" -subj "/O=Zorvik Labs, Inc./CN=Zorvik Labs, Inc." 2>/dev/null |
        openssl x509 -req -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -set_serial "$(serial)" -days 825 \
            -extfile "$pki/maker.ext" -out "$pki/maker.pem" 2>/dev/null
    cat "$pki/maker.pem" "$pki/ca.pem" >"$pki/maker-chain.pem"
    umask 022
    echo "demo-pki: made a demo CA in $pki"
fi

install -m 644 "$pki/root.pem" "$root/etc/skyvane/trusted-roots.pem"
echo "demo-pki: trust anchors  $root/etc/skyvane/trusted-roots.pem (Skyvane Demo Root CA)"
echo "demo-pki: maker signer   --key $pki/maker.key --cert $pki/maker-chain.pem (Zorvik Labs, Inc.)"
echo "demo-pki: catalogs       $root/etc/skyvane/catalogs/"
for file in "$@"; do
    "$sign" sign --key "$pki/maker.key" --cert "$pki/maker-chain.pem" "$file" | sed 's/^/demo-pki: /'
done
