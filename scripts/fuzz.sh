#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short time: fuzz.sh [seconds].
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKV_FUZZ=ON \
    -DSKV_BUILD_TESTS=OFF -DSKV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)"

shopt -s nullglob
for target in build-fuzz/bin/fuzz_*; do
    name=$(basename "$target")
    corpus=build-fuzz/corpus/$name
    mkdir -p "$corpus"
    seeds=()
    [ -d "tests/fuzz/seeds/$name" ] && seeds=("tests/fuzz/seeds/$name")
    echo "-- $name (${seconds}s)"
    "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" \
        >"build-fuzz/$name.log" 2>&1 || { tail -50 "build-fuzz/$name.log"; exit 1; }
done
