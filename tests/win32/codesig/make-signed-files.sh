#!/usr/bin/env bash
# Makes the code-signing test files for the Windows suites: a test PKI (made afresh on every run), the
# test program and library signed with osslsigncode in every way a check must tell apart, and signed
# catalogs listing unsigned copies (see make-catalog.py).
#
#   make-signed-files.sh OUT_DIR PROGRAM.exe LIBRARY.dll
set -euo pipefail
[[ $# -eq 3 ]] || {
    echo "usage: $0 OUT_DIR PROGRAM.exe LIBRARY.dll" >&2
    exit 2
}
mkdir -p "$1"
out=$(cd "$1" && pwd)
program=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
library=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
here=$(cd "$(dirname "$0")" && pwd)
for tool in openssl osslsigncode python3; do
    command -v $tool >/dev/null || {
        echo "$0: $tool is missing (scripts/install-deps.sh)" >&2
        exit 2
    }
done

rm -rf "${out:?}"/*
mkdir -p "$out/pki"
pki=$out/pki
cd "$pki"

source "$here/../../../scripts/win-pki.sh"
win_pki_init
win_pki_root root "/CN=Skyvane Test Root"
win_pki_root otherroot "/CN=Skyvane Untrusted Test Root"
win_pki_leaf maker root "/O=Zorvik Labs/CN=Zorvik Labs, Inc." codesign
win_pki_leaf foreign root "/CN=Foreign Software Ltd" codesign
win_pki_leaf noeku root "/CN=Zorvik Labs, Inc." serveronly
win_pki_leaf nousage root "/CN=Zorvik Labs, Inc." nousage
win_pki_leaf expired root "/CN=Zorvik Labs, Inc." codesign 20200101000000Z 20210101000000Z
win_pki_leaf untrusted otherroot "/CN=Zorvik Labs, Inc." codesign
# The maker's name, then a NUL and more: a name compared only up to the NUL would pass for the maker's.
win_pki_leaf nulname root "/CN=Zorvik Labs, Inc.#nul" codesign
openssl x509 -in nulname.pem -outform DER -out nulname-placeholder.der
python3 "$here/nul-in-name.py" nulname-placeholder.der root.key nulname.der
openssl x509 -inform DER -in nulname.der -out nulname.pem
openssl x509 -in root.pem -outform DER -out root.cer

# The certificates each signature carries: the signer's own, and for the untrusted signer its root
# too, so that its chain ends in a root nobody trusts (rather than nowhere).
for name in maker foreign noeku nousage expired nulname; do cp $name.pem $name-chain.pem; done

# sign SIGNER IN OUT [-nest]
sign() { win_pki_sign "$pki/$1" "$2" "$3" "${4:-}"; }

cd "$out"
cp "$program" unsigned.exe
cp "$library" unsigned.dll
sign maker unsigned.exe signed.exe
sign maker unsigned.dll signed.dll
sign foreign unsigned.exe foreign.exe
sign foreign unsigned.dll foreign.dll
sign noeku unsigned.exe noeku.exe
sign nousage unsigned.exe nousage.exe
sign expired unsigned.exe expired.exe
sign untrusted unsigned.exe untrusted.exe
sign nulname unsigned.exe nulname.exe
# A primary signature that fails (its root is not trusted) in front of a good secondary one, by the
# maker or by someone else.
sign maker untrusted.exe nested-maker.exe -nest
sign foreign untrusted.exe nested-foreign.exe -nest
sign maker unsigned.dll maker-then-foreign.dll
sign foreign maker-then-foreign.dll maker-then-foreign-nested.dll -nest
rm maker-then-foreign.dll
mv maker-then-foreign-nested.dll maker-then-foreign.dll
# One byte of the signed code changed (the signature itself is untouched).
cp signed.exe tampered.exe
python3 - tampered.exe <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections = struct.unpack_from("<H", data, pe + 6)[0]
optional = struct.unpack_from("<H", data, pe + 20)[0]
first = pe + 24 + optional
raw_pointer = struct.unpack_from("<I", data, first + 20)[0]
data[raw_pointer + 16] ^= 0x01
open(path, "wb").write(data)
PY

# Unsigned programs that only a signed catalog vouches for: their own bytes (an overlay), so each has a hash
# of its own.
for name in catalogued catalogued-untrusted; do
    cp unsigned.exe $name.exe
    printf '%-512s' "$name" >>$name.exe
done
python3 "$here/make-catalog.py" catalogued.exe >maker-unsigned.cat
python3 "$here/make-catalog.py" catalogued-untrusted.exe >untrusted-unsigned.cat
sign maker maker-unsigned.cat maker.cat
sign untrusted untrusted-unsigned.cat untrusted.cat
rm maker-unsigned.cat untrusted-unsigned.cat
echo "signed test files in $out"
