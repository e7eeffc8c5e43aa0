#!/usr/bin/env bash
# The native side of the stand-in libraries' suite under Wine:
#
#   tests/win32/standin_server.sh [--trust ROOT.pem] SERVER COMMAND [ARGS...]
#
# makes a test authority with a certificate for 127.0.0.1 (and a second authority that signed
# nothing of the server's), publishes a component and a filter pattern, lays out hostile answers
# beside them, starts SERVER (the Linux skv-product-server) on a free loopback port and runs COMMAND
# with SKV_STANDIN_SERVER (https://127.0.0.1:PORT/) and SKV_STANDIN_DATA (the folder, as a Wine
# path) in its environment. SKV_STANDIN_TRICKLER names a second server (openssl s_server, one
# connection) that trickles a manifest of nothing newer in answer to its request, one byte every
# 0.2 s for 20 s. Both are ended afterwards; the exit status is COMMAND's. --trust makes ROOT.pem a
# trusted root for COMMAND: Wine 8's Root store is the host's CA bundle, read by each Wine process,
# so COMMAND then runs in a private mount where that bundle also holds it (which needs root).
set -euo pipefail

die() {
    echo "standin_server: $*" >&2
    exit 2
}
trusted_root=
if [[ ${1:-} == --trust ]]; then
    [[ -f ${2:-} ]] || die "--trust needs a PEM file"
    trusted_root=$2
    shift 2
fi
[[ $# -ge 2 ]] || die "usage: standin_server.sh [--trust ROOT.pem] SERVER COMMAND [ARGS...]"
server=$1
shift
[[ -x $server ]] || die "$server is missing: build skv-product-server in a plain Linux build first"
command -v openssl >/dev/null || die "openssl is missing"

data=$(mktemp -d "${TMPDIR:-/tmp}/skv-standin-XXXXXX")
server_pid= trickle_pid= trickler_pid=
cleanup() {
    for pid in $server_pid $trickler_pid $trickle_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$data"
}
trap cleanup EXIT

# ---- The authorities and the server's certificate ----
authority() { # NAME: NAME.pem and NAME.key
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$data/$1.key" -out "$data/$1.pem" -days 3 \
        -subj "/CN=Skyvane stand-in test $1" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}
authority ca
authority foreign-ca
openssl req -newkey rsa:2048 -nodes -keyout "$data/server.key" -out "$data/server.csr" -subj "/CN=127.0.0.1" \
    2>/dev/null
# Wine 8 matches the host against DNS names only; Windows matches an address against IP entries.
printf 'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
    >"$data/server.ext"
openssl x509 -req -in "$data/server.csr" -CA "$data/ca.pem" -CAkey "$data/ca.key" -CAcreateserial \
    -out "$data/server.pem" -days 2 -extfile "$data/server.ext" 2>/dev/null

# ---- What the server publishes ----
# A pattern file: the 48-byte header with its magic and its version at offset 32, then a body.
pattern() { # VERSION BODY
    local v=$1
    printf 'ZVPTN\03201'
    head -c 24 /dev/zero
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)))"
    head -c 12 /dev/zero
    printf '%s' "$2"
}
served=$data/served
mkdir -p "$served/tdw/00000004/files" "$served/nimbra" "$data/local"
echo 1796 >"$served/tdw/00000004/version"
pattern 1796 "published pattern body" >"$served/tdw/00000004/files/qrvpat.1796"
pattern 1795 "installed pattern body" >"$data/local/qrvpat.1795"
echo 7 >"$served/nimbra/version"
head -c 70000 /dev/urandom >"$served/nimbra/filter.ptn"

# Hostile component manifests, served as plain files at other bases.
manifest() { # BASE: prints into BASE/00000004/manifest, with the file qrvpat.1796 beside it
    mkdir -p "$served/hostile/$1/00000004/files"
    cp "$served/tdw/00000004/files/qrvpat.1796" "$served/hostile/$1/00000004/files/"
    cat >"$served/hostile/$1/00000004/manifest"
}
file=$served/tdw/00000004/files/qrvpat.1796
size=$(stat -c %s "$file")
sum=$(sha256sum "$file" | cut -d' ' -f1)
other=$(head -c "$size" /dev/zero | sha256sum | cut -d' ' -f1)
printf 'skv-tdw-manifest 1\nversion 1796\nfile %s %s qrvpat.1796\n' "$other" "$size" | manifest hash
printf 'skv-tdw-manifest 1\nversion 1796\nfile %s %s qrvpat.1796\n' "$sum" $((size - 5)) | manifest long
printf 'skv-tdw-manifest 1\nversion 1796\nfile %s %s ../evil\n' "$sum" "$size" | manifest climb
{
    printf 'skv-tdw-manifest 1\nversion 1796\n'
    for k in $(seq 1 14000); do printf 'file %s %s qrvpat.%s\n' "$sum" "$size" "$k"; done
} | manifest big
# Hostile filter answers.
mkdir -p "$served/hostile/nimbra-garbage" "$served/hostile/nimbra-version" "$served/hostile/nimbra-short/pattern"
head -c 65536 /dev/urandom >"$served/hostile/nimbra-garbage/info"
printf 'version=4294967295\nsize=11\n' >"$served/hostile/nimbra-version/info"
printf 'version=8\nsize=100\n' >"$served/hostile/nimbra-short/info"
printf 'twenty bytes, no more' >"$served/hostile/nimbra-short/pattern/8"

# ---- The server ----
exec {from_server}< <(exec "$server" --cert "$data/server.pem" --key "$data/server.key" --root "$served" \
    2>"$data/server.log")
server_pid=$!
line=
read -r -t 60 -u "$from_server" line || true
[[ $line == "listening https://127.0.0.1:"* ]] || die "the product server did not start: $(cat "$data/server.log")"

# The trickler: s_server passes its input to the client (the manifest holds none of its commands) and prints
# what the client sent. The answer starts once the request is in: Wine's client drops application
# data that arrives with the end of the handshake.
mkfifo "$data/trickle"
exec {to_trickler}<>"$data/trickle"
exec {from_trickler}< <(exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert "$data/server.pem" \
    -key "$data/server.key" <"$data/trickle" 2>/dev/null)
trickler_pid=$!
accept=
for _ in 1 2 3 4 5; do
    read -r -t 60 -u "$from_trickler" accept || break
    [[ $accept == "ACCEPT 127.0.0.1:"* ]] && break
done
[[ $accept == "ACCEPT 127.0.0.1:"* ]] || die "the trickling server did not start"
(
    while read -r -u "$from_trickler" request; do [[ $request == GET* ]] && break; done
    # A sound manifest of nothing newer, one byte each 0.2 s (within every read time-out).
    manifest=$'skv-tdw-manifest 1\nversion 1\nfile '$(printf '0%.0s' {1..64})$' 1 a\n'
    printf 'HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n' ${#manifest}
    for ((k = 0; k < ${#manifest}; k++)); do
        printf '%s' "${manifest:k:1}"
        sleep 0.2
    done
) >&"$to_trickler" &
trickle_pid=$!

if [[ -n $trusted_root ]]; then
    host_bundle=/etc/ssl/certs/ca-certificates.crt
    [[ -f $host_bundle ]] || die "$host_bundle is missing (package ca-certificates)"
    cat "$host_bundle" "$trusted_root" >"$data/bundle.crt"
    set -- unshare --mount --propagation private bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' \
        private-roots "$data/bundle.crt" "$host_bundle" "$@"
fi
status=0
SKV_STANDIN_SERVER=${line#listening } SKV_STANDIN_TRICKLER="https://${accept#ACCEPT }/" SKV_STANDIN_DATA="Z:$data" \
    "$@" || status=$?
exit $status
