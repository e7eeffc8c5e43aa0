#!/usr/bin/env bash
# A silent update that installs a large program package, against what the same work costs with
# standard tools: `curl -o` of the package, `sha256sum` of it and `tar -xzf` of an archive of the same
# content, all from the product server on 127.0.0.1 in the same run.
#
#   bench/package_update_vs_curl.sh [BUILD_DIR] [SIZE_MIB...]
#
# BUILD_DIR (default: build-bench, configured and built here in Release without tests) provides the
# launcher, the tools and the stand-ins. Each SIZE_MIB (default: 32 256) is the size of incompressible
# content in one package; ROUNDS (default 3) rounds per size, alternating launcher and tools. Prints
# the wall times, their ratio (target: launcher <= 0.6 x the tools' sum) and the launcher's peak
# resident memory (target: the same for every size). BEFORE=DIR (a build folder with bin/SKVLauncher)
# runs that launcher too in every round, interleaved, to compare two builds on one busy machine.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(32 256)
rounds=${ROUNDS:-3}

if [ "$build" = build-bench ]; then
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKV_BUILD_TESTS=OFF -DSKV_BUILD_BENCH=OFF >/dev/null
    cmake --build build-bench --target SKVLauncher skv-autoproxy skv-product-server skv-sign skv-scramble \
        skv-package skv-sfx >/dev/null
fi
build=$(realpath "$build")

work=$(mktemp -d)
trap 'scripts/demo-network.sh --stop "$work"; rm -rf "$work"' EXIT
export SKYVANE_SYSTEM_ROOT=$work/root XDG_RUNTIME_DIR=$work/root/run XDG_DATA_HOME=$work/root/data
mkdir -p "$XDG_RUNTIME_DIR"
url=$(SKV_PRODUCT_SERVER=$build/bin/skv-product-server SKV_SIGN=$build/bin/skv-sign \
    scripts/demo-network.sh "$work" 2>/dev/null)
deploy=$work/deploy
cp "$build/bin/SKVLauncher" "$build/bin/skv-autoproxy" "$deploy/"
[ -z "${BEFORE:-}" ] || cp "$(realpath "$BEFORE")/bin/SKVLauncher" "$deploy/SKVLauncher.before"
install -m 755 /usr/lib/x86_64-linux-gnu/libcrypto.so.3 "$deploy/libeay32.dll"
install -m 755 /usr/lib/x86_64-linux-gnu/libssl.so.3 "$deploy/ssleay32.dll"
SKV_SIGN=$build/bin/skv-sign scripts/demo-pki.sh "$work/root" "$deploy/libeay32.dll" "$deploy/ssleay32.dll" >/dev/null
sed -e "s|@SERVER@|$url|g" -e "s|@COMPONENTS@||" assets/DLConfig.sample.xml >"$work/DLConfig.src.xml"
"$build/bin/skv-scramble" "$work/DLConfig.src.xml" "$deploy/DLConfig.xml"

seconds() { awk -v s="$1" -v e="$2" 'BEGIN { printf "%.3f", (e - s) / 1e9 }'; }

echo "curl: $(curl --version | head -1)"
for size in "${sizes[@]}"; do
    content=$work/content
    rm -rf "$content" && mkdir -p "$content"
    head -c "$((size << 20))" /dev/urandom >"$content/payload.bin"
    "$build/bin/skv-scramble" assets/config.sample.xml "$content/config.xml"
    "$build/bin/skv-package" --folder "$content" --out "$work/server/skyvane/SkyvanePackage.exe" \
        --version-file "$work/server/skyvane/skyvane.ini.xml" --version 1.0.1 --language en --channel bench \
        --key "$work/pki/maker.key" --cert "$work/pki/maker-chain.pem" --stub "$build/bin/skv-sfx" >/dev/null
    tar -C "$content" -czf "$work/server/skyvane/reference.tar.gz" .
    echo "== $size MiB of content, package $(stat -c %s "$work/server/skyvane/SkyvanePackage.exe") bytes, $rounds rounds"
    for round in $(seq "$rounds"); do
        before=
        if [ -n "${BEFORE:-}" ]; then
            rm -rf "$deploy/Skyvane" "$deploy/Backup" "$work/SKVLauncher.log"
            start=$(date +%s%N)
            /usr/bin/time -f %M -o "$work/rss" bash -c "cd '$deploy' && ./SKVLauncher.before SilentUpdate >/dev/null 2>&1" || true
            end=$(date +%s%N)
            cmp -s "$deploy/Skyvane/payload.bin" "$content/payload.bin" && installed=installed || installed="NOT installed"
            before=", before: $(seconds "$start" "$end")s (peak $(cat "$work/rss") KiB, $installed)"
        fi
        # The launcher: a fresh installation each round (nothing installed: the whole package goes in).
        rm -rf "$deploy/Skyvane" "$deploy/Backup" "$work/SKVLauncher.log"
        start=$(date +%s%N)
        /usr/bin/time -f %M -o "$work/rss" bash -c "cd '$deploy' && ./SKVLauncher SilentUpdate >/dev/null 2>&1"
        end=$(date +%s%N)
        launcher=$(seconds "$start" "$end")
        cmp -s "$deploy/Backup/SkyvanePackage.exe" "$work/server/skyvane/SkyvanePackage.exe" &&
            cmp -s "$deploy/Skyvane/payload.bin" "$content/payload.bin" ||
            { echo "the launcher did not install the package:" >&2; tail -20 "$work/SKVLauncher.log" >&2; exit 1; }
        # The tools, on the same package and content (the reference archive is fetched beforehand:
        # the launcher unpacks what it downloaded, tar what is already here).
        rm -rf "$work/ref" && mkdir -p "$work/ref/x"
        curl -s --cacert "$deploy/curl-ca-bundle.crt" -o "$work/ref/ref.tar.gz" "$url/skyvane/reference.tar.gz"
        start=$(date +%s%N)
        curl -s --cacert "$deploy/curl-ca-bundle.crt" -o "$work/ref/pkg" "$url/skyvane/SkyvanePackage.exe"
        sha256sum "$work/ref/pkg" >/dev/null
        tar -C "$work/ref/x" -xzf "$work/ref/ref.tar.gz"
        end=$(date +%s%N)
        tools=$(seconds "$start" "$end")
        ratio=$(awk -v l="$launcher" -v t="$tools" 'BEGIN { printf "%.2f", l / t }')
        echo "round $round: launcher ${launcher}s (peak $(cat "$work/rss") KiB), curl+sha256sum+tar ${tools}s, ratio $ratio$before"
    done
done
