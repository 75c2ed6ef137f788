#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds.
#   bench/fuzz.sh [SECONDS] [TARGET...]
# Seeds come from tests/corpus/<target>; findings land in build-fuzz/findings/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-30}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDEZE_FUZZ=ON -DDEZE_GUI=OFF -DDEZE_TESTS=OFF -DDEZE_BENCH=OFF >/dev/null
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do t=$(basename "$f" .cpp); TARGETS+=("${t#fuzz_}"); done
fi
ninja -C build-fuzz "${TARGETS[@]/#/fuzz_}" >/dev/null
status=0
for t in "${TARGETS[@]}"; do
  work=build-fuzz/corpus/$t findings=build-fuzz/findings/$t
  mkdir -p "$work" "$findings"
  [ -d "tests/corpus/$t" ] && cp -n "tests/corpus/$t"/* "$work"/ 2>/dev/null || true
  log=build-fuzz/fuzz_$t.log
  if build-fuzz/tests/fuzz/fuzz_"$t" "$work" -max_total_time="$SECS" -max_len=12000 \
       -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')
    echo "fuzz_$t: ${SECS}s, ${execs:-?} executions, no crash"
  else
    echo "fuzz_$t: CRASH (see $log and $findings)"; tail -30 "$log"; status=1
  fi
done
exit $status
