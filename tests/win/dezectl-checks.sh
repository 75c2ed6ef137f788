#!/usr/bin/env bash
# dezectl.exe under Wine against deze-sim on COM4: each command's output and each exit
# code, as the native command-line tests check them. Run by run-wine-tests.sh, which
# sets up the Wine prefix and passes DEZECTL (the program) and SIM_DIR (the simulator's
# control FIFO, output and link).
set -u
: "${DEZECTL:?}" "${SIM_DIR:?}"
cd "$SIM_DIR"

passed=0
failed=0
fail() {
  failed=$((failed + 1))
  echo "FAILED: $1"
  shift
  printf '  %s\n' "$@"
}

# Arms a fault and waits for the simulator to confirm it.
arm() {
  local before
  before=$(grep -c -F "deze-sim: control: $1" sim.log)
  echo "$1" >control
  for _ in $(seq 200); do
    [ "$(grep -c -F "deze-sim: control: $1" sim.log)" -gt "$before" ] && return 0
    sleep 0.01
  done
  return 1
}

# The simulator is on the line (again, after a hang-up).
line_up() {
  for _ in $(seq 200); do
    [ -e com4 ] && return 0
    sleep 0.025
  done
  return 1
}

# check NAME FAULT EXIT STDOUT-RE STDERR-RE ARGS...: runs dezectl.exe with ARGS after
# arming FAULT ("-": none); the exit status must be EXIT, some line of stdout must match
# STDOUT-RE and some line of stderr STDERR-RE ("-": stdout, or stderr, stays empty).
check() {
  local name=$1 fault=$2 want=$3 out_re=$4 err_re=$5
  shift 5
  line_up || { fail "$name" "the simulator's line did not come back"; return; }
  if [ "$fault" != - ] && ! arm "$fault"; then
    fail "$name" "the simulator did not confirm $fault"
    return
  fi
  wine "$DEZECTL" "$@" >out.txt 2>err.txt
  local rc=$?
  tr -d '\r' <out.txt >out.lf
  tr -d '\r' <err.txt >err.lf
  local why=()
  [ "$rc" -eq "$want" ] || why+=("exit $rc, wanted $want")
  if [ "$out_re" = - ]; then
    [ -s out.lf ] && why+=("stdout not empty")
  else
    grep -q -E "$out_re" out.lf || why+=("no stdout line matches: $out_re")
  fi
  if [ "$err_re" = - ]; then
    [ -s err.lf ] && why+=("stderr not empty")
  else
    grep -q -E "$err_re" err.lf || why+=("no stderr line matches: $err_re")
  fi
  if [ ${#why[@]} -eq 0 ]; then
    passed=$((passed + 1))
  else
    fail "$name: dezectl $*" "${why[@]}" "stdout: $(head -c 400 out.lf)" "stderr: $(head -c 400 err.lf)"
  fi
}

# A firmware image of three pages, and one with a header the unit would refuse.
{ printf 'VIZUZU\0\0\0\003'; head -c 3062 /dev/zero | tr '\0' 'Z'; } >fw3.Bin
head -c 2048 /dev/zero | tr '\0' 'A' >bad.Bin

check "ports" - 0 '^  COM4  \[' - ports
check "laser on" - 0 '^laser on: wavelength [0-9.]+ nm, range 1260\.000 to 1360\.000 nm$' - laser on
check "info" - 0 '^DEZE SN: SIM-000001$' - info
check "wl set" - 0 '^1310\.250 nm$' - wl set 1310.25
check "wl up" - 0 '^1310\.260 nm$' - wl up 10
check "wl down" - 0 '^1310\.250 nm$' - wl down 10
check "state" - 0 '^Laser WL = 1310\.250 \(nm\)$' - state
check "power as JSON" - 0 '^\{"command":"power","port":"COM4","powerDbm":-?[0-9]+\.[0-9]+\}$' - --json power
check "raw" - 0 '^< AA 47 54 57 4C 00 03 .*\(wavelength 1310\.250 nm\)$' - raw GTWL
check "trace on stderr" - 0 '^1310\.250 nm$' '> GTWL AA 47 54 57 4C' --trace - wl get
check "sweep followed" - 0 '^sweep done: 5 reports' - sweep step 1300 1301 --step 0.25 --dwell 200 --wait
check "late answer taken" late:SREF:2600 0 . - --timeout 5 ref scan
check "firmware checked" - 0 'valid firmware image, 3 pages' - fw check fw3.Bin
check "firmware installed" - 0 '^firmware installed: 3 pages' - fw flash fw3.Bin --yes
check "out of range" - 1 - '^dezectl: COM4: .*OUT-OF-RANGE' wl set 1500
check "not a number" - 2 - '^dezectl: usage: ' wl set abc
check "missing port" - 3 - '^dezectl: COM9: cannot open the port' --port COM9 info
check "port vanished" hangup:GTWL:200 3 - '^dezectl: COM4: .*the port vanished' wl get
check "no answer" timeout:GTWL 4 - '^dezectl: COM4: no answer to GTWL within 2\.3 s' wl get
check "bad checksum" badsum:GTWL 5 - '^dezectl: COM4: the answer to GTWL has a bad checksum' wl get
check "cut short" truncate:GTWL 5 - '^dezectl: COM4: the answer to GTWL was cut short' wl get
check "bad firmware file" - 6 - 'bad\.Bin' fw check bad.Bin

# Ctrl-C: Wine turns SIGINT into the console's Ctrl-C event. (The download above left
# the laser off.)
line_up
wine "$DEZECTL" laser on >/dev/null 2>&1
wine "$DEZECTL" power --watch 0 --interval 0.2 >out.txt 2>err.txt &
pid=$!
for _ in $(seq 200); do
  [ -s out.txt ] && break
  sleep 0.025
done
kill -INT "$pid" 2>/dev/null
(sleep 10 && kill -KILL "$pid" 2>/dev/null) &
watchdog=$!
wait "$pid"
rc=$?
kill "$watchdog" 2>/dev/null
if [ "$rc" -eq 130 ] && grep -q 'dBm' out.txt; then
  passed=$((passed + 1))
else
  fail "Ctrl-C ends power --watch" "exit $rc, wanted 130" "stdout: $(head -c 200 out.txt)" \
    "stderr: $(head -c 200 err.txt)"
fi

echo "dezectl.exe: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
