#include "window_logic/window_frames.h"

namespace deze {

namespace {
int32_t TruncateToI32(double v) {
  // The range test keeps the cast defined; INT32_MAX + 1 is exact in double.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return kPmOutOfRange;
  return static_cast<int32_t>(v);
}
}  // namespace

int32_t NmToPmDouble(double nm) { return TruncateToI32(nm * 1000.0); }

int32_t NmToPmSingle(float nm) {
  volatile float product = nm * 1000.0f;  // rounded to single precision
  return TruncateToI32(static_cast<double>(product));
}

Bytes BuildGowl(double targetNm) { return BuildGowlPm(NmToPmDouble(targetNm)); }

Bytes BuildSweepRequest(const SweepFields& f) {
  SweepSetup s;
  s.mode = f.mode;
  s.startPm = NmToPmSingle(f.startNm);
  s.stopPm = NmToPmSingle(f.stopNm);
  s.stepPm = NmToPmSingle(f.stepNm);
  s.cycles = f.cycles < 0 ? 1 : f.cycles;
  s.speedNmPerS = SweepSpeedForSelection(f.speedSelection);
  s.dwellMs = f.dwellMs;
  return BuildSwst(s);
}

}  // namespace deze
