#!/usr/bin/env bash
# A throw-away PKI for Windows signatures (openssl, osslsigncode), shared by the signature suite
# (tests/win32/codesig/make-signed-files.sh), the end-to-end fixture (tests/win32/e2e/e2e-fixture.sh)
# and the Windows demo (scripts/demo.sh --windows).
#
# Sourced, it defines functions that work in the current folder (the PKI's folder):
#   win_pki_init                        the openssl configuration (ext.cnf, req.cnf) the others use
#   win_pki_root NAME SUBJECT [DAYS]    a self-signed root: NAME.key, NAME.pem
#   win_pki_leaf NAME ISSUER SUBJECT EXTENSIONS [DAYS | START END]
#                                       a certificate issued by ISSUER: NAME.key, NAME.pem, and
#                                       NAME-chain.pem (NAME.pem then ISSUER.pem); START and END
#                                       (openssl ca dates, e.g. 20200101000000Z) allow one in the past
#   win_pki_sign SIGNER IN OUT [-nest]  Authenticode with SIGNER.key and SIGNER-chain.pem (a path
#                                       before SIGNER, e.g. "$pki/maker", signs from anywhere)
# EXTENSIONS: root, codesign (code signing), nousage (no extended usage), serveronly (server
# authentication only), server (a TLS server certificate for 127.0.0.1). Keys are RSA 2048 (what
# every Windows release and Wine accept).
#
# Run, it signs files in place:
#   scripts/win-pki.sh sign SIGNER FILE...

win_pki_init() {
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
[server]
basicConstraints = CA:false
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:127.0.0.1
CNF
    {
        printf '[req]\ndistinguished_name = dn\n[dn]\n'
        cat ext.cnf
    } >req.cnf
}

win_pki_root() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days "${3:-3650}" -subj "$2" \
        -config req.cnf -extensions root 2>/dev/null
}

win_pki_leaf() {
    local name=$1 issuer=$2 subject=$3 extensions=$4
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "$subject" \
        -config req.cnf 2>/dev/null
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
        openssl ca -batch -config "ca-$name/ca.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" \
            -in "$name.csr" -out "$name.pem" -startdate "$5" -enddate "$6" -notext \
            -extfile ext.cnf -extensions "$extensions" 2>/dev/null
    else
        openssl x509 -req -in "$name.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial \
            -out "$name.pem" -days "${5:-825}" -sha256 -extfile ext.cnf -extensions "$extensions" 2>/dev/null
    fi
    cat "$name.pem" "$issuer.pem" >"$name-chain.pem"
}

win_pki_sign() {
    osslsigncode sign -h sha256 -certs "$1-chain.pem" -key "$1.key" ${4:-} -in "$2" -out "$3" >/dev/null
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -euo pipefail
    [[ ${1:-} == sign && $# -ge 3 ]] || {
        sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//' >&2
        exit 2
    }
    signer=$2
    shift 2
    for file in "$@"; do
        win_pki_sign "$signer" "$file" "$file.signed"
        mv "$file.signed" "$file"
    done
fi
