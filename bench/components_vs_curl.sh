#!/usr/bin/env bash
# The component step against curl's download: the launcher's UpdateComponents (the update library
# stand-in fetching the manifest, downloading into its cache, checking SHA-256, installing by rename)
# and `curl -o` + `sha256sum` + `sync` (which also verify and make durable) fetch the same published
# pattern set from the product server on 127.0.0.1 over HTTPS, alternating, in one run.
#
#   bench/components_vs_curl.sh [BUILD_DIR] [SIZE_MIB...]
#
# BUILD_DIR (default: build-bench, configured and built here without sanitizers) provides
# skv-product-server, skv-sign, RuRoruve64.dll, Quarra64.dll and bench_components. Each SIZE_MIB
# (default: 16 64) is one pattern file; the small one shows that the launcher's peak memory does not
# grow with the size. ROUNDS (default 5) rounds per size. Target: ratio >= 1.0, flat peak memory.
# BENCH_TMP: the folder the deployment and the served files go below (default: TMPDIR), e.g. a tmpfs.
# LIBRARIES: several builds of RuRoruve64.dll to compare; each round then runs every one in turn
# (interleaved, one line each: "LIB round: ...") and the medians of their ratios close each size.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(16 64)
rounds=${ROUNDS:-5}

if [ "$build" = build-bench ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKV_BUILD_TESTS=OFF >/dev/null
    cmake --build build-bench --target skv-product-server skv-sign maker_RuRoruve64 maker_Quarra64 \
        bench_components >/dev/null
fi
build=$(realpath "$build")

work=$(mktemp -d -p "${BENCH_TMP:-${TMPDIR:-/tmp}}")
trap 'scripts/demo-network.sh --stop "$work"; rm -rf "$work"' EXIT
export SKYVANE_SYSTEM_ROOT=$work/root XDG_RUNTIME_DIR=$work/root/run
mkdir -p "$XDG_RUNTIME_DIR"
url=$(SKV_PRODUCT_SERVER=$build/bin/skv-product-server SKV_SIGN=$build/bin/skv-sign \
    scripts/demo-network.sh "$work" 2>/dev/null)
deploy=$work/deploy
mkdir -p "$deploy/tdw" "$deploy/modules"
install -m 755 "$build/bin/RuRoruve64.dll" "$deploy/tdw/"
install -m 644 "$work/tls/ca.pem" "$deploy/tdw/ca-bundle.crt"
install -m 755 "$build/bin/Quarra64.dll" "$deploy/modules/"
SKV_SIGN=$build/bin/skv-sign scripts/demo-pki.sh "$work/root" "$deploy/modules/Quarra64.dll" >/dev/null

echo "curl: $(curl --version | head -1)"
for size in "${sizes[@]}"; do
    published=$work/server/tdw/00000004
    rm -rf "$published"
    mkdir -p "$published/files"
    echo 1796 >"$published/version"
    { printf 'ZVPTN\x1a01'; head -c 24 /dev/zero; printf '\x04\x07\x00\x00'; head -c 12 /dev/zero
      head -c "$((size << 20))" /dev/urandom; } >"$published/files/qrvpat.1796"
    echo "== $size MiB, $rounds rounds"
    if [ -z "${LIBRARIES:-}" ]; then
        "$build/bin/bench_components" "$url/tdw/" "$deploy" "$url/tdw/00000004/files/qrvpat.1796" "$rounds"
        continue
    fi
    declare -A ratios=()
    for round in $(seq "$rounds"); do
        for library in $LIBRARIES; do
            install -m 755 "$library" "$deploy/tdw/RuRoruve64.dll"
            line=$("$build/bin/bench_components" "$url/tdw/" "$deploy" "$url/tdw/00000004/files/qrvpat.1796" 1 |
                grep '^median')
            echo "$library $round: $line"
            ratios[$library]+="${line##* } "
        done
    done
    for library in $LIBRARIES; do
        echo "$library median ratio: $(printf '%s\n' ${ratios[$library]} | sort -g |
            awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
    done
    unset ratios
done
