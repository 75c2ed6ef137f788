#!/usr/bin/env bash
# Builds and runs the window fault soak for the given seconds (default 30 minutes).
#   bench/soak.sh [SECONDS] [SEED]
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-1800}
SEED=${2:-$RANDOM}
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build deze_soak >/dev/null
QT_QPA_PLATFORM=offscreen build/bench/deze_soak --seconds "$SECS" --seed "$SEED" 2>&1 |
  grep -v -e '^This plugin' -e '^QStandardPaths'
