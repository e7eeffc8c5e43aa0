#!/usr/bin/env bash
# Every test: the core/platform boundary and formatting check (first: it takes seconds), the unit
# suites under AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end suites against a plain
# build, the Windows cross-build's suites under Wine, and a short run of every fuzz target.
#
#   scripts/test.sh [STAGE...]    stages: boundary unit e2e windows fuzz (default: all, in that order)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(boundary unit e2e windows fuzz)
for stage in "${stages[@]}"; do
    case $stage in
    boundary | unit | e2e | windows | fuzz) ;;
    *) echo "test.sh: unknown stage $stage (boundary unit e2e windows fuzz)" >&2 && exit 2 ;;
    esac
done
wanted() { [[ " ${stages[*]} " == *" $1 "* ]]; }

scripts/install-deps.sh

if wanted boundary; then
    echo "== boundary and formatting"
    scripts/check-boundary.sh
fi

if wanted unit; then
    echo "== unit tests (ASan + UBSan)"
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKV_SANITIZE=ON >/dev/null
    cmake --build build-asan -j "$jobs"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure
fi

if wanted e2e; then
    echo "== end-to-end tests (plain build)"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j "$jobs"
    ctest --test-dir build -L e2e -j "$jobs" --output-on-failure
fi

if wanted windows; then
    echo "== Windows: libraries (built once, then cached), cross-build, unit suites under Wine"
    scripts/build-win-deps.sh
    cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake -DCMAKE_BUILD_TYPE=Debug >/dev/null
    cmake --build build-win -j "$jobs"
    # The tray suite's windows need a display; Xvfb gives Wine one where there is none.
    display=()
    [[ -n ${DISPLAY:-} ]] || display=(xvfb-run -a)
    "${display[@]}" scripts/wine-tests.sh session build-win ctest --test-dir build-win -L win32 -j "$jobs" --output-on-failure
fi

if wanted fuzz; then
    echo "== fuzz smoke"
    scripts/fuzz.sh "${SKV_FUZZ_SECONDS:-10}"
fi
