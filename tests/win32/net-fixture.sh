#!/usr/bin/env bash
# The network suites' native side: a test CA and server certificates, the product server (once with a
# certificate for "localhost", once with one for another host), the report receiver and tinyproxy,
# all on 127.0.0.1 with ephemeral ports. Makes the CA a trusted root of the current Wine session
# (through ADD_TEST_TRUST), runs the Windows test program in that session with the servers' addresses
# in SKV_NET_* variables, then ends the servers.
#
#   tests/win32/net-fixture.sh NATIVE_BUILD_DIR ADD_TEST_TRUST TEST_PROGRAM [ARGS...]
set -euo pipefail
[[ $# -ge 3 ]] || { echo "usage: net-fixture.sh NATIVE_BUILD_DIR ADD_TEST_TRUST TEST_PROGRAM [ARGS...]" >&2; exit 2; }
native=$(cd "$1" && pwd)
trust=$2
shift 2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for server in skv-product-server skv-report-receiver; do
    [[ -x $native/bin/$server ]] || { echo "net-fixture: $native/bin/$server is missing" >&2; exit 2; }
done
command -v tinyproxy >/dev/null || { echo "net-fixture: tinyproxy is missing (scripts/install-deps.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/skv-net-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
source "$source_dir/tests/win32/fixture-servers.sh"

# The CA, and server certificates for localhost (name and address) and for a host that is not asked for.
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Skyvane Net Test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
issue() {
    local name=$1 subject=$2 alt=$3
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$subject" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$alt" >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$name.ext" \
        -out "$name.pem" 2>/dev/null
}
issue right localhost "DNS:localhost,IP:127.0.0.1"
issue wrong other.invalid "DNS:other.invalid"

# What the product server serves: a version file, a larger binary file and a configuration script.
mkdir site
printf '<package version="1.62.1133"/>\n' >site/version.xml
head -c 300000 /dev/urandom >site/package.bin
: >reports.txt

start_server product product "$native/bin/skv-product-server" --cert right.pem --key right.key --root site
start_server wrong wrong "$native/bin/skv-product-server" --cert wrong.pem --key wrong.key --root site
start_server receiver receiver "$native/bin/skv-report-receiver" --cert right.pem --key right.key \
    --out reports.txt --port 0

# The configuration script sends everything through tinyproxy, which listens on a free port.
proxy_port=
for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    printf 'Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 8\nLogLevel Info\nLogFile "%s"\n' \
        "$port" "$work/tinyproxy.log" >tinyproxy.conf
    tinyproxy -d -c tinyproxy.conf >tinyproxy.out 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            proxy_port=$port
            break 2
        fi
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.05
    done
done
[[ -n $proxy_port ]] || { echo "net-fixture: tinyproxy did not start: $(cat tinyproxy.out)" >&2; exit 1; }
printf 'function FindProxyForURL(url, host) {\n  if (shExpMatch(host, "direct.invalid")) return "DIRECT";\n  return "PROXY 127.0.0.1:%d; DIRECT";\n}\n' \
    "$proxy_port" >site/proxy.pac

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
export SKV_NET_CA=$(windows_path "$work/ca.pem")
export SKV_NET_PRODUCT_PORT=$product SKV_NET_WRONG_PORT=$wrong SKV_NET_RECEIVER_PORT=$receiver
export SKV_NET_PROXY_PORT=$proxy_port SKV_NET_PROXY_LOG=$(windows_path "$work/tinyproxy.log")
export SKV_NET_REPORTS=$(windows_path "$work/reports.txt")
export SKV_NET_SITE=$(windows_path "$work/site")
# WinHTTP under Wine takes the default proxy from these; the suites set their own.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# WinHTTP checks servers against the machine's Root store. Wine 8 fills it from the host's CA bundle
# when a program first opens it, but skips that while another program of the session is filling it:
# the test CA goes into the store itself, where every later program of the session finds it.
openssl x509 -in ca.pem -outform der -out ca.cer
cd "$source_dir"
"$source_dir/scripts/wine-tests.sh" run "$trust" "$(windows_path "$work/ca.cer")" ||
    { echo "net-fixture: the test CA could not be made a trusted root" >&2; exit 1; }
status=0
"$source_dir/scripts/wine-tests.sh" run "$@" || status=$?
exit $status
