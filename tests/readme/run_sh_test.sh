#!/usr/bin/env bash
# The README's first command, as a user runs it: ./run.sh opens the main window against the
# simulator as COM4, closing the window ends the run and the simulator with it, and a
# --port device that is not there fails with one clear line. Everything bounded in time.
#   tests/readme/run_sh_test.sh BUILD_DIR   (BUILD_DIR holds tests/deze_x11_window)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TITLE="Vizuzu DEZE-77 v1.0H"
fail() { echo "run.sh check FAILED: $*" >&2; exit 1; }

if [ "${1:-}" != "--on-display" ]; then
  TOOL=$(cd "$1" && pwd)/tests/deze_x11_window
  [ -x "$TOOL" ] || fail "$TOOL is not built"
  cd "$ROOT"
  missing=/dev/deze-no-such-device
  set +e
  out=$(timeout 60 ./run.sh --port "$missing" 2>&1)
  rc=$?
  set -e
  [ "$rc" -ne 0 ] || fail "--port $missing succeeded"
  [ "$out" = "no such device: $missing" ] || fail "--port $missing said: $out"
  echo "ok: --port $missing fails with: $out"
  # A display of our own, as a desktop session would give.
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" --on-display "$TOOL"
fi

TOOL=$2
cd "$ROOT"
unset QT_QPA_PLATFORM  # the desktop's own platform, as for a user
LOG=$(mktemp)
setsid ./run.sh >"$LOG" 2>&1 &
RUN=$!
stop_all() { kill -TERM -- "-$RUN" 2>/dev/null || true; }
trap 'stop_all; rm -f "$LOG"' EXIT

"$TOOL" wait "$TITLE" 120 || { cat "$LOG" >&2; fail "no window titled \"$TITLE\""; }
SIM=$(pgrep -g "$RUN" -f 'sim/deze-sim --link COM4' | head -n1 || true)
[ -n "$SIM" ] || { cat "$LOG" >&2; fail "no simulator running as COM4"; }
com4=$(readlink .run/config/deze/ports/COM4 || true)
[ -e "$com4" ] || fail "COM4 leads nowhere ($com4)"
grep -q "Simulator running as COM4" "$LOG" || { cat "$LOG" >&2; fail "run.sh did not say so"; }
echo "ok: the window is open, the simulator is COM4 ($com4)"

"$TOOL" close "$TITLE" || fail "could not ask the window to close"
for _ in $(seq 300); do kill -0 "$RUN" 2>/dev/null || break; sleep 0.1; done
kill -0 "$RUN" 2>/dev/null && { cat "$LOG" >&2; fail "run.sh still runs 30 s after the window closed"; }
set +e
wait "$RUN"
rc=$?
set -e
[ "$rc" -eq 0 ] || { cat "$LOG" >&2; fail "run.sh ended with $rc"; }
for _ in $(seq 50); do kill -0 "$SIM" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SIM" 2>/dev/null && fail "the simulator outlived the run"
echo "ok: closing the window ended the run and the simulator"
