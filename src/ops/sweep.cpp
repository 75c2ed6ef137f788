#include "ops/sweep.h"

namespace deze {

uint16_t SweepSpeedForSelection(int selection) {
  if (selection < 0 || selection >= static_cast<int>(kSweepSpeedTable.size()))
    return kSweepSpeedTable[0];
  return kSweepSpeedTable[static_cast<std::size_t>(selection)];
}

Bytes BuildSweepRequest(const SweepFields& f) {
  SweepSetup s;
  s.mode = f.mode;
  s.startNm = f.startNm;
  s.stopNm = f.stopNm;
  s.stepNm = f.stepNm;
  s.cycles = f.cycles < 0 ? 1 : f.cycles;
  s.speedNmPerS = SweepSpeedForSelection(f.speedSelection);
  s.dwellMs = f.dwellMs;
  return BuildSwst(s);
}

}  // namespace deze
