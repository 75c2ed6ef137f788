// The sweep speeds the unit knows, shared by the window and every front-end.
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

}  // namespace deze
