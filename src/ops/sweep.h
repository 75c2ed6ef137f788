// Sweep set-up as the unit expects it, from the window's fields.
#pragma once

#include <array>
#include <cstdint>

#include "wire/frame.h"

namespace deze {

// Speed sent for each row of the continuous-sweep speed list, in list order.
constexpr std::array<uint16_t, 10> kSweepSpeedTable = {400, 300, 200, 160, 150,
                                                       120, 100, 80,  60,  50};

constexpr const char* kSweepRunningText = "DEZE is Sweepping ......";

// The speed for a list selection. A selection outside the table (none selected, or a row
// loaded from a settings file that the list does not have) takes the first entry.
uint16_t SweepSpeedForSelection(int selection);

struct SweepFields {
  SweepMode mode = SweepMode::None;
  float startNm = 1260.0f;
  float stopNm = 1340.0f;
  float stepNm = 5.0f;
  int32_t cycles = 1;
  int speedSelection = 0;
  int32_t dwellMs = 200;
};

// The SWST request for these fields. Negative cycles go out as 1; zero stays 0.
Bytes BuildSweepRequest(const SweepFields& f);

}  // namespace deze
