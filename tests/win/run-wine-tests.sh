#!/usr/bin/env bash
# Builds the Windows programs with mingw-w64 and runs them under Wine against deze-sim,
# which runs natively: Wine's COM4 is the simulator's pty, so the Win32 serial code goes
# end to end against the same unit as the native tests.
#
#   tests/win/run-wine-tests.sh [--install] [--sim PATH] [--build-dir DIR] [--jobs N]
#
# Without Wine or the cross compiler it says so and exits 0, unless --install (or
# DEZE_WINE_INSTALL=1) asks to install them. Exit status: 0 when everything ran passed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
INSTALL=${DEZE_WINE_INSTALL:-0}
SIM=""
WIN_BUILD="$ROOT/build-win"
JOBS=2
while [ $# -gt 0 ]; do
  case "$1" in
    --install) INSTALL=1 ;;
    --sim) SIM=$2; shift ;;
    --build-dir) WIN_BUILD=$2; shift ;;
    --jobs) JOBS=$2; shift ;;
    *) echo "usage: $0 [--install] [--sim PATH] [--build-dir DIR] [--jobs N]" >&2; exit 2 ;;
  esac
  shift
done

WIN_BUILD=$(realpath -m "$WIN_BUILD")
[ -n "$SIM" ] && SIM=$(realpath -m "$SIM")

CXX_WIN=x86_64-w64-mingw32-g++-posix
PACKAGES=(wine wine64 g++-mingw-w64-x86-64-posix googletest)

missing() {
  command -v wine >/dev/null || echo wine
  command -v "$CXX_WIN" >/dev/null || echo "$CXX_WIN"
  [ -f /usr/src/googletest/CMakeLists.txt ] || echo "GoogleTest sources"
}
if [ -n "$(missing)" ]; then
  if [ "$INSTALL" != 1 ]; then
    echo "wine tests skipped: missing $(missing | paste -sd, -) (run with --install to install)"
    exit 0
  fi
  t0=$SECONDS
  "$ROOT/scripts/install-deps.sh" "${PACKAGES[@]}"
  echo "== installed Wine and mingw-w64 in $((SECONDS - t0)) s"
fi

stage() { echo "== $1 ($((SECONDS - STAGE_START)) s)"; STAGE_START=$SECONDS; }
STAGE_START=$SECONDS

# The native simulator.
if [ -z "$SIM" ]; then
  cmake -S "$ROOT" -B "$ROOT/build-wine-native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DDEZE_GUI=OFF -DDEZE_BENCH=OFF -DDEZE_TESTS=OFF >/dev/null
  ninja -C "$ROOT/build-wine-native" -j"$JOBS" deze-sim >/dev/null
  SIM="$ROOT/build-wine-native/sim/deze-sim"
fi
[ -x "$SIM" ] || { echo "no deze-sim at $SIM" >&2; exit 1; }

# The Windows programs.
cmake -S "$ROOT" -B "$WIN_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" >/dev/null
ninja -C "$WIN_BUILD" -j"$JOBS" deze_win_core_tests deze_win_link_tests
HAVE_CLI=0
if ninja -C "$WIN_BUILD" -t targets all 2>/dev/null | grep -q '^dezectl.exe:\|^dezectl:'; then
  # A program that is configured but fails to build fails the test (set -e), never a skip.
  ninja -C "$WIN_BUILD" -j"$JOBS" dezectl
  ninja -C "$WIN_BUILD" package >/dev/null
  HAVE_CLI=1
fi
stage "cross build"

# A throw-away Wine prefix and a scratch folder, both gone at the end.
WORK=$(mktemp -d /tmp/deze-wine-XXXXXX)
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
SIM_PID=""
cleanup() {
  [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null
  [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
wineboot -i >"$WORK/wineboot.log" 2>&1 || { cat "$WORK/wineboot.log" >&2; exit 1; }
# Wine's own way to name a serial port: its mount manager links dosdevices/com4 to the
# simulator's link at the next start and lists COM4 among the system's ports.
wine reg add 'HKLM\Software\Wine\Ports' /v COM4 /d "$WORK/com4" /f >/dev/null 2>&1
wineserver -k
stage "Wine prefix"

# The simulated unit on a pty, with a link that follows it when it hangs up and comes back.
"$SIM" --link "$WORK/com4" --baud 921600 --control "$WORK/control" >"$WORK/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do
  [ -L "$WORK/com4" ] && break
  kill -0 "$SIM_PID" 2>/dev/null || { cat "$WORK/sim.log" >&2; exit 1; }
  sleep 0.05
done
[ -L "$WORK/com4" ] || { echo "deze-sim made no link" >&2; cat "$WORK/sim.log" >&2; exit 1; }
ln -sfn "$WORK/com4" "$WINEPREFIX/dosdevices/com4"
# One server for all the runs below. Its output goes aside: it may take the pty as its
# controlling terminal, and the simulator's hang-up then makes it dump its objects.
wineserver -p >"$WORK/wineserver.log" 2>&1

windows_path() { echo "Z:${1//\//\\}"; }
# The mingw runtime DLLs, found where the cross compiler keeps them.
dll_dirs=()
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  dll_dirs+=("$(windows_path "$(dirname "$(realpath "$($CXX_WIN -print-file-name=$dll)")")")")
done
WINEPATH=$(printf '%s\n' "${dll_dirs[@]}" | sort -u | paste -sd';' -)
export WINEPATH
export DEZE_TEST_PORT=COM4
DEZE_SIM_CONTROL=$(windows_path "$WORK/control")
DEZE_SIM_LOG=$(windows_path "$WORK/sim.log")
export DEZE_SIM_CONTROL DEZE_SIM_LOG

passed=0
failed=0
run() {
  local name=$1
  shift
  echo "-- $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}
# A hang (a receive thread that never wakes to close) fails its run instead of the stage.
WINE_RUN=(timeout --kill-after=10 300 wine)
run "the Windows build's layer check (ctest -L layers)" \
  ctest --test-dir "$WIN_BUILD" -L layers --output-on-failure
run "core tests (frames, answers, reassembly)" \
  "${WINE_RUN[@]}" "$WIN_BUILD/tests/win/deze_win_core_tests.exe" --gtest_brief=1
run "Win32 device, driver and transaction against deze-sim on COM4" \
  "${WINE_RUN[@]}" "$WIN_BUILD/tests/win/deze_win_link_tests.exe" --gtest_brief=1
if [ "$HAVE_CLI" = 1 ]; then
  DEZECTL="$WIN_BUILD/cli/dezectl.exe" SIM_DIR="$WORK" \
    run "dezectl.exe against deze-sim on COM4" "$ROOT/tests/win/dezectl-checks.sh"
  # The ZIP on its own: dezectl.exe must find every DLL it needs beside it.
  mkdir "$WORK/package"
  (cd "$WORK/package" && cmake -E tar xf "$WIN_BUILD"/dezectl-*-win64.zip)
  run "dezectl.exe from the ZIP, without the build machine's DLLs" \
    env -u WINEPATH "${WINE_RUN[@]}" "$WORK"/package/dezectl-*-win64/dezectl.exe --port COM4 info
else
  echo "-- dezectl.exe: not built for Windows, its checks did not run"
fi
stage "runs under Wine"

echo "wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
