#!/usr/bin/env bash
# The launcher's download against curl's: DownloadToFile and `curl -o` fetch the same file from the
# product server on 127.0.0.1 over HTTPS, alternating, in one run.
#
#   bench/download_vs_curl.sh [BUILD_DIR] [SIZE_MIB...]
#
# BUILD_DIR (default: build-bench, configured and built here without sanitizers) provides
# skv-product-server, skv-sign and bench_download. Each SIZE_MIB (default: 32 512) is one file; the
# small one shows that the launcher's peak memory does not grow with the file. ROUNDS (default 5)
# rounds per size. Both write into OUT_DIR (default: the deployment folder; /dev/shm takes the disk's
# write-back out of the comparison). Target: ratio >= 0.95 and the same peak memory for every size.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(32 512)
rounds=${ROUNDS:-5}
out=${OUT_DIR:-}

if [ "$build" = build-bench ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKV_BUILD_TESTS=OFF >/dev/null
    cmake --build build-bench --target skv-product-server skv-sign bench_download >/dev/null
fi
build=$(realpath "$build")

work=$(mktemp -d)
trap 'scripts/demo-network.sh --stop "$work"; rm -rf "$work"' EXIT
export SKYVANE_SYSTEM_ROOT=$work/root
url=$(SKV_PRODUCT_SERVER=$build/bin/skv-product-server SKV_SIGN=$build/bin/skv-sign \
    scripts/demo-network.sh "$work" 2>/dev/null)

echo "curl: $(curl --version | head -1)"
for size in "${sizes[@]}"; do
    head -c "$((size << 20))" /dev/urandom >"$work/server/skyvane/bench-$size.bin"
    echo "== $size MiB, $rounds rounds"
    (cd "$work/deploy" && "$build/bin/bench_download" "$url/skyvane/" skyvane.ini.xml "bench-$size.bin" "$rounds" ${out:+"$out"}) \
        2>/dev/null
    rm -f "$work/server/skyvane/bench-$size.bin"
done
