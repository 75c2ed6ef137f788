/*
 * Looks up a sweep speed by list row, giving 400 nm/s outside 0 to 9.
 */
#include "ops/sweep.h"

namespace deze {

uint16_t SweepSpeedForSelection(int selection) {
  if (selection < 0 || selection >= static_cast<int>(kSweepSpeedTable.size()))
    return kSweepSpeedTable[0];
  return kSweepSpeedTable[static_cast<std::size_t>(selection)];
}

}  // namespace deze
