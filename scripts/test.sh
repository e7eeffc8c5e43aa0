#!/usr/bin/env bash
# Every test: the core/platform boundary and formatting check (first: it takes seconds), the unit
# suites under AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end suites against a plain
# build, and a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== boundary and formatting"
scripts/check-boundary.sh

echo "== unit tests (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKV_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure

echo "== end-to-end tests (plain build)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -L e2e -j "$jobs" --output-on-failure

echo "== fuzz smoke"
scripts/fuzz.sh "${SKV_FUZZ_SECONDS:-10}"
