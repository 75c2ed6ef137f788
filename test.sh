#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite twice: a normal build, then
# one with AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

JOBS=$(nproc)
export QT_QPA_PLATFORM=offscreen
export CTEST_OUTPUT_ON_FAILURE=1

echo "== build (release with debug info) =="
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$JOBS"
echo "== tests =="
ctest --test-dir build -j"$JOBS" --timeout 300

echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer) =="
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEZE_SANITIZE=ON -DDEZE_BENCH=OFF >/dev/null
ninja -C build-asan -j"$JOBS"
echo "== tests under sanitizers =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
ctest --test-dir build-asan -j"$JOBS" --timeout 600

echo "== ThreadSanitizer: driver, transaction, dispatcher hand-over, firmware worker =="
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEZE_TSAN=ON -DDEZE_GUI=OFF \
  -DDEZE_BENCH=OFF >/dev/null
ninja -C build-tsan -j"$JOBS" deze_core_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  build-tsan/tests/deze_core_tests --gtest_brief=1 --gtest_filter='-FirmwareTest.FullImage*'

echo "== fuzzing (${DEZE_FUZZ_SECONDS:=30} s per target) =="
bench/fuzz.sh "$DEZE_FUZZ_SECONDS"

echo "== all tests passed =="
