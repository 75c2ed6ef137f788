#!/usr/bin/env bash
# Builds what is missing and starts the program. By default against the unit simulator,
# linked as COM4; with --real or --port, against a real unit (see README: port mapping).
#   ./run.sh                 simulator as COM4, window in .run/work (keeps DEZE.ini)
#   ./run.sh --real          no simulator; COMn maps to ~/.config/deze/ports/COMn or /dev/ttyS(n-1)
#   ./run.sh --port COMn     no simulator; choose COMn in Set COM Port (mapped as with --real)
#   ./run.sh --port /dev/ttyUSB0   no simulator; that device is COM4 for this run
#   ./run.sh --port rfc2217://HOST:PORT   no simulator; that network port (or tcp://HOST:PORT)
#                            is COM4 for this run
#   ./run.sh --fault SPEC    start the simulator with a fault armed (see: build/sim/deze-sim --help)
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$PWD

REAL=0
DEVICE=""
URL=""
SIM_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --real) REAL=1 ;;
    --port)
      [ $# -ge 2 ] || { echo "--port needs COMn or a device path" >&2; exit 2; }
      REAL=1
      case "$2" in
        COM[0-9]*) echo "No simulator: choose $2 in Set COM Port." ;;
        *://*) URL="$2" ;;
        *) DEVICE="$2" ;;
      esac
      shift ;;
    --fault) SIM_ARGS+=(--fault "$2"); shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

# A device that is not there is told before anything is installed or built.
if [ -n "$DEVICE" ] && [ ! -e "$DEVICE" ]; then
  echo "no such device: $DEVICE" >&2
  exit 1
fi

scripts/install-deps.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C build -j"$(nproc)" deze deze-sim >/dev/null 2>&1 || ninja -C build -j"$(nproc)" deze-sim

mkdir -p .run/work
SIM_PID=""
cleanup() { [ -n "$SIM_PID" ] && kill "$SIM_PID" 2>/dev/null && wait "$SIM_PID" 2>/dev/null || true; }
trap cleanup EXIT INT TERM

if [ -n "$DEVICE" ]; then
  # A config home of this run's own in which the device is COM4, the window's default.
  export XDG_CONFIG_HOME="$ROOT/.run/config-device"
  mkdir -p "$XDG_CONFIG_HOME/deze/ports"
  ln -sfn "$(realpath -s "$DEVICE")" "$XDG_CONFIG_HOME/deze/ports/COM4"
  echo "$DEVICE is COM4 for this run."
fi
if [ -n "$URL" ]; then
  # Written to the mapping file as data, one line; the program parses it (and nothing
  # here ever runs it).
  export XDG_CONFIG_HOME="$ROOT/.run/config-device"
  mkdir -p "$XDG_CONFIG_HOME/deze/ports"
  rm -f "$XDG_CONFIG_HOME/deze/ports/COM4"
  printf '%s\n' "$URL" > "$XDG_CONFIG_HOME/deze/ports/COM4"
  echo "$URL is COM4 for this run."
fi
if [ "$REAL" -eq 0 ]; then
  export XDG_CONFIG_HOME="$ROOT/.run/config"
  mkdir -p "$XDG_CONFIG_HOME/deze/ports"
  build/sim/deze-sim --link COM4 --log "$ROOT/.run/frames.log" "${SIM_ARGS[@]}" &
  SIM_PID=$!
  for _ in $(seq 50); do [ -e "$XDG_CONFIG_HOME/deze/ports/COM4" ] && break; sleep 0.1; done
  echo "Simulator running as COM4 (frame log: .run/frames.log)"
fi

APP=build/src/app/deze
if [ ! -x "$APP" ]; then
  echo "The window is not built (Qt 6 missing?). The simulator runs until Ctrl-C."
  [ -n "$SIM_PID" ] && wait "$SIM_PID"
  exit 0
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running the window under Xvfb (use a desktop session to see it)."
  (cd .run/work && xvfb-run -a "$ROOT/$APP")
else
  (cd .run/work && "$ROOT/$APP")
fi
