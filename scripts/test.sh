#!/bin/sh
# Installs what is missing, builds the suite with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer and runs every test, builds the Qt-free cores' tests with
# ThreadSanitizer and runs them, and then builds the Release configuration with its tests and
# benchmarks (without running them).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build-test}"

"$root/scripts/deps.sh"

jobs=$(nproc 2>/dev/null || echo 2)
test_timeout=3600
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_SANITIZE=ON -DVELMO_TESTS=ON \
    -DVELMO_BENCH=ON
cmake --build "$build" -j "$jobs"

# Tests never need a display; Qt windows render off screen.
export QT_QPA_PLATFORM=offscreen
# Leaks are checked at every process exit; lsan.supp names each leak of a library not ours.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
# The time-out only ends a test that hangs: every test waits for its conditions with limits of its
# own far beyond what a busy machine takes (docs/testing.md), so no load reaches it first.
ctest --output-on-failure -j "$jobs" --timeout "$test_timeout" "$@"

# The threads of the Qt-free cores (server core, device library, player core, client) under
# ThreadSanitizer, in a build folder of their own: only their tests are built (label threads).
tsan="${TSAN_BUILD_DIR:-$root/build-tsan}"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMO_THREAD_SANITIZE=ON \
    -DVELMO_TESTS=ON >/dev/null
cmake --build "$tsan" -j "$jobs" --target thread_tests
(
    cd "$tsan"
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp" \
        ctest --output-on-failure -j "$jobs" --timeout "$test_timeout" -L '^threads$' "$@"
)

# The Release configuration with the tests on must build and link too; its tests are the same as
# above, so they are built but not run again.
release="${RELEASE_BUILD_DIR:-$root/build-release-tests}"
cmake -S "$root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMO_TESTS=ON \
    -DVELMO_BENCH=ON >/dev/null
cmake --build "$release" -j "$jobs"

# The fuzz targets need clang's libFuzzer: build just them with clang and give each a short run.
if command -v clang++ >/dev/null 2>&1; then
    fuzz="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
    CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DVELMO_SANITIZE=ON -DVELMO_TESTS=ON >/dev/null
    cmake --build "$fuzz" -j "$jobs" --target morvex_package_fuzz control_framer_fuzz \
        rtsp_reply_fuzz
    cd "$fuzz"
    ctest --output-on-failure -R _fuzz
fi
