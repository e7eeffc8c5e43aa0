#!/usr/bin/env bash
# The demo's network: a product server on 127.0.0.1 and what the deployment needs to reach it.
#
#   scripts/demo-network.sh DEMO        start; prints the server's base address (https://127.0.0.1:PORT)
#   scripts/demo-network.sh --stop DEMO stop the server started for DEMO
#
# DEMO is the demo folder with DEMO/root (the system root) and DEMO/deploy (the launcher's folder).
# Starting it:
#   - makes a demo TLS CA and a certificate for 127.0.0.1 in DEMO/tls (openssl; reused later);
#   - deploys the CA certificate as DEMO/deploy/curl-ca-bundle.crt;
#   - copies the system's libcurl into DEMO/deploy/libcurl.dll and signs it with the demo
#     code-signing CA (scripts/demo-pki.sh, which also installs that CA's root as the trust anchors
#     of DEMO/root);
#   - serves DEMO/server with build/bin/skv-product-server ($SKV_PRODUCT_SERVER), writing a
#     version-information file DEMO/server/skyvane/skyvane.ini.xml only when none is there, so
#     a configuration made from assets/DLConfig.sample.xml with @SERVER@ set to the printed
#     address passes the network test. The server's log is DEMO/server.log.
# Only the address goes to standard output; everything else goes to standard error.
set -euo pipefail

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }
case "${1:-}" in
    --help | -h) usage; exit 0 ;;
    --stop)
        [ $# -eq 2 ] || { usage >&2; exit 2; }
        pidfile=$2/server.pid
        if [ -s "$pidfile" ]; then
            kill "$(cat "$pidfile")" 2>/dev/null || true
            rm -f "$pidfile"
        fi
        exit 0 ;;
    "") usage >&2; exit 2 ;;
esac
[ $# -eq 1 ] || { usage >&2; exit 2; }

demo=$(realpath -m "$1")
top=$(cd "$(dirname "$0")/.." && pwd)
server=${SKV_PRODUCT_SERVER:-$top/build/bin/skv-product-server}
libcurl=${SKV_SYSTEM_LIBCURL:-/usr/lib/x86_64-linux-gnu/libcurl.so.4}
[ -x "$server" ] || { echo "demo-network: $server not found; build first" >&2; exit 1; }
[ -r "$libcurl" ] || { echo "demo-network: $libcurl not found (package libcurl4)" >&2; exit 1; }
mkdir -p "$demo/root" "$demo/deploy" "$demo/tls" "$demo/server/skyvane"

# ---- TLS: a demo CA and the server's certificate ----
tls=$demo/tls
if [ ! -s "$tls/server.pem" ]; then
    (
        umask 077
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tls/ca.key" 2>/dev/null
        openssl req -x509 -new -key "$tls/ca.key" -out "$tls/ca.pem" -days 825 \
            -subj "/O=Skyvane Demo/CN=Skyvane Demo Server CA" \
            -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$tls/server.key" 2>/dev/null
        printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tls/server.ext"
        openssl req -new -key "$tls/server.key" -subj "/O=Skyvane Demo/CN=127.0.0.1" 2>/dev/null |
            openssl x509 -req -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
                -days 825 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
    )
    echo "demo-network: made a demo server CA in $tls" >&2
fi
install -m 644 "$tls/ca.pem" "$demo/deploy/curl-ca-bundle.crt"

# ---- The signed transfer library ----
install -m 755 "$libcurl" "$demo/deploy/libcurl.dll"
"$top/scripts/demo-pki.sh" "$demo/root" "$demo/deploy/libcurl.dll" >&2

# ---- The server ----
version=$demo/server/skyvane/skyvane.ini.xml
if [ ! -e "$version" ]; then
    cat >"$version" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<skyvane>
  <packageVersion>0.0.0</packageVersion>
  <packageFilePath>SkyvanePackage.exe</packageFilePath>
  <packageLanguage>en</packageLanguage>
  <packageSize>0</packageSize>
  <programChannel>demo</programChannel>
</skyvane>
XML
fi
"$0" --stop "$demo"
out=$demo/server.out
: >"$out"
setsid "$server" --cert "$tls/server.pem" --key "$tls/server.key" --root "$demo/server" \
    >"$out" 2>"$demo/server.log" </dev/null &
echo $! >"$demo/server.pid"
for _ in $(seq 100); do
    grep -q '^listening ' "$out" && break
    kill -0 "$(cat "$demo/server.pid")" 2>/dev/null || break
    sleep 0.1
done
url=$(sed -n 's|^listening \(https://127\.0\.0\.1:[0-9]*\)/$|\1|p' "$out")
if [ -z "$url" ]; then
    echo "demo-network: the product server did not start; see $demo/server.log" >&2
    "$0" --stop "$demo"
    exit 1
fi
echo "demo-network: product server $url/ serving $demo/server (pid $(cat "$demo/server.pid"))" >&2
echo "$url"
