// The window's requests as the program it reproduces built them: wavelengths truncated to
// whole picometres, not rounded like every other front-end's (see NearestPm in wire/frame.h).
#pragma once

#include <cstdint>

#include "ops/sweep.h"
#include "wire/frame.h"

namespace deze {

// Picometres from nanometres. Double: product in double, truncated toward zero.
// Single: product rounded to float, then truncated. Values that do not fit a signed
// 32-bit integer (or NaN) become kPmOutOfRange, as the x86 conversion gives.
int32_t NmToPmDouble(double nm);
int32_t NmToPmSingle(float nm);

// GOWL for the target field: NmToPmDouble of it.
Bytes BuildGowl(double targetNm);

// The sweep fields as the window holds them.
struct SweepFields {
  SweepMode mode = SweepMode::None;
  float startNm = 1260.0f;
  float stopNm = 1340.0f;
  float stepNm = 5.0f;
  int32_t cycles = 1;
  int speedSelection = 0;
  int32_t dwellMs = 200;
};

// The SWST request for these fields: start, stop and step through NmToPmSingle. Negative
// cycles go out as 1; zero stays 0.
Bytes BuildSweepRequest(const SweepFields& f);

}  // namespace deze
