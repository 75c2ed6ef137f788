#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite twice: a normal build, then
# one with AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh

JOBS=$(nproc)
stage_start=$SECONDS
stage() {
  echo "   (previous stage: $((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
  echo "== $* =="
}
export QT_QPA_PLATFORM=offscreen
# The compiler cache (CMakeLists.txt uses ccache when installed) keyed on paths relative to
# the checkout, so that another clone of the same sources on this machine finds its objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# The Python module is built and tested (ctest python_module) for Debian's interpreter,
# whose pybind11, pytest and PyMeasure packages install-deps.sh installed, whatever
# python3 comes first on PATH.
PY=(-DPython3_EXECUTABLE=/usr/bin/python3)
export CTEST_OUTPUT_ON_FAILURE=1

stage "build (release with debug info)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${PY[@]}" >/dev/null
ninja -C build -j"$JOBS"
stage "tests"
ctest --test-dir build -j"$JOBS" --timeout 300

stage "the README's ./run.sh, as a user runs it (under Xvfb)"
tests/readme/run_sh_test.sh build

stage "packages: .deb and .tar.gz, lintian, desktop entry, metainfo, run from an unpacked root"
# The manual pages and the bash completion are checked against --help by ctest (label
# packaging) in the stage above.
packaging/check-package.sh build

stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
# The Python module too: its tests run under the interpreter with the sanitizer runtime
# preloaded (python/CMakeLists.txt). deze-tango is built with the sanitizers and its PyTango
# tests (ctest -L tango, -L tango-db) run against it: a sanitizer's report or a leak ends the
# server with a status the tests fail on.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDEZE_SANITIZE=ON -DDEZE_BENCH=OFF "${PY[@]}" >/dev/null
ninja -C build-asan -j"$JOBS"
stage "tests under sanitizers"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
ctest --test-dir build-asan -j"$JOBS" --timeout 600

stage "fault soak (${DEZE_SOAK_SECONDS:=120} s, the window offscreen against the simulator)"
build/bench/deze_soak --seconds "$DEZE_SOAK_SECONDS" 2>&1 | grep -v -e '^This plugin' -e '^QStandardPaths'

stage "ThreadSanitizer: every Qt-free test (core, simulator, client jobs, dezectl, deze-scpi, deze-tango's rules)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEZE_TSAN=ON -DDEZE_GUI=OFF \
  -DDEZE_BENCH=OFF -DDEZE_PYTHON=OFF >/dev/null
ninja -C build-tsan -j"$JOBS" deze_wire_tests deze_link_tests deze_session_tests deze_ops_tests \
  deze_settings_tests deze_sim_tests deze_client_tests deze_cli_tests deze_window_logic_tests dezectl deze-sim \
  deze_scpi_tests deze-scpi deze_tango_tests
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Each program within a bound, naming its tests as they run, so that a hang ends the run
# with the test that hung.
tsan() { timeout -k 10 900 "$@"; }
tsan build-tsan/tests/deze_wire_tests
tsan build-tsan/tests/deze_link_tests
tsan build-tsan/tests/deze_session_tests
tsan build-tsan/tests/deze_ops_tests --gtest_filter='-FirmwareTest.FullImage*'
tsan build-tsan/tests/deze_settings_tests
tsan build-tsan/tests/deze_sim_tests
tsan build-tsan/tests/deze_client_tests
tsan build-tsan/tests/deze_cli_tests
tsan build-tsan/tests/deze_scpi_tests
tsan build-tsan/tests/deze_tango_tests
tsan build-tsan/tests/deze_window_logic_tests
unset TSAN_OPTIONS

stage "fuzzing (${DEZE_FUZZ_SECONDS:=30} s per target)"
bench/fuzz.sh "$DEZE_FUZZ_SECONDS"

echo "== all tests passed in $SECONDS s =="
