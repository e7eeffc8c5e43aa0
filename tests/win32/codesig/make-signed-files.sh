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

cat >ext.cnf <<'CNF'
[root]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
authorityKeyIdentifier = keyid
[nousage]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
authorityKeyIdentifier = keyid
[serveronly]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
authorityKeyIdentifier = keyid
CNF
{
    printf '[req]\ndistinguished_name = dn\n[dn]\n'
    cat ext.cnf
} >req.cnf

# A self-signed root: NAME SUBJECT
root() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.crt" -days 3650 -subj "$2" \
        -config req.cnf -extensions root 2>/dev/null
}

# A leaf issued by a root: NAME ROOT SUBJECT EXTENSIONS [START END]
leaf() {
    local name=$1 issuer=$2 subject=$3 extensions=$4
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" 2>/dev/null
    if [[ $# -ge 6 ]]; then
        # Dates in the past need the CA command (x509 -req only counts days from now).
        mkdir -p "ca-$name"
        : >"ca-$name/index.txt"
        cat >"ca-$name/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = ca-$name/index.txt
new_certs_dir = ca-$name
serial = ca-$name/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
CNF
        openssl rand -hex 8 >"ca-$name/serial"
        openssl ca -batch -config "ca-$name/ca.cnf" -cert "$issuer.crt" -keyfile "$issuer.key" \
            -in "$name.csr" -out "$name.crt" -startdate "$5" -enddate "$6" -notext \
            -extfile ext.cnf -extensions "$extensions" 2>/dev/null
    else
        openssl x509 -req -in "$name.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -CAcreateserial \
            -out "$name.crt" -days 825 -sha256 -extfile ext.cnf -extensions "$extensions" 2>/dev/null
    fi
}

root root "/CN=Skyvane Test Root"
root otherroot "/CN=Skyvane Untrusted Test Root"
leaf maker root "/O=Zorvik Labs/CN=Zorvik Labs, Inc." codesign
leaf foreign root "/CN=Foreign Software Ltd" codesign
leaf noeku root "/CN=Zorvik Labs, Inc." serveronly
leaf nousage root "/CN=Zorvik Labs, Inc." nousage
leaf expired root "/CN=Zorvik Labs, Inc." codesign 20200101000000Z 20210101000000Z
leaf untrusted otherroot "/CN=Zorvik Labs, Inc." codesign
# The maker's name, then a NUL and more: a name compared only up to the NUL would pass for the maker's.
leaf nulname root "/CN=Zorvik Labs, Inc.#nul" codesign
openssl x509 -in nulname.crt -outform DER -out nulname-placeholder.der
python3 "$here/nul-in-name.py" nulname-placeholder.der root.key nulname.der
openssl x509 -inform DER -in nulname.der -out nulname.crt
openssl x509 -in root.crt -outform DER -out root.cer

# The certificates each signature carries: the signer's own, and for the untrusted signer its root
# too, so that its chain ends in a root nobody trusts (rather than nowhere).
for name in maker foreign noeku nousage expired nulname; do cp $name.crt $name-chain.pem; done
cat untrusted.crt otherroot.crt >untrusted-chain.pem

# sign SIGNER IN OUT [-nest]
sign() {
    osslsigncode sign -h sha256 -certs "$pki/$1-chain.pem" -key "$pki/$1.key" ${4:-} -in "$2" -out "$3" >/dev/null
}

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
