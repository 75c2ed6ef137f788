#include "client/request_checks.h"

#include <algorithm>
#include <cmath>

namespace deze::client {

namespace {

// The step and dwell a continuous sweep's set-up carries, and the speed a stepped one's does:
// the window's defaults, which the unit ignores for that mode.
constexpr int32_t kUnusedStepPm = 5000;
constexpr int32_t kUnusedDwellMs = 200;

}  // namespace

std::optional<Refusal> WavelengthPm(double nm, int32_t* pm) {
  // The frame carries whole picometres in 32 bits: refuse what it cannot carry rather
  // than send a stand-in value.
  const std::optional<int32_t> p = NearestPm(nm);
  if (!p)
    return Refusal{"", "wavelength " + std::to_string(nm) + " nm is beyond the unit's 32-bit picometre field"};
  *pm = *p;
  return std::nullopt;
}

std::optional<Refusal> StepRefusal(long long pm) {
  if (pm < 0 || pm > 65535)
    return Refusal{"", "step " + std::to_string(pm) + " pm is outside 0 to 65535 (a 16-bit field)"};
  return std::nullopt;
}

std::optional<Refusal> RawRefusal(const std::string& code, std::size_t payloadBytes) {
  if (code.size() != 4 || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
    return Refusal{"", "CODE must be four letters, e.g. GTWL"};
  if (payloadBytes % 2 != 0)
    return Refusal{"", "the payload is counted in 16-bit words: give an even number of bytes"};
  if (payloadBytes > 2 * 0xFFFF) return Refusal{"", "the payload is longer than 65535 words"};
  return std::nullopt;
}

std::optional<Refusal> SweepSetupFor(const SweepOptions& o, SweepSetup* out) {
  SweepSetup f;
  f.mode = o.stepped ? SweepMode::Stepped : SweepMode::Continuous;
  const std::optional<int32_t> start = NearestPm(o.startNm), stop = NearestPm(o.stopNm);
  if (!start || !stop)
    return Refusal{"", "sweep start and stop must fit the unit's 32-bit picometre fields"};
  f.startPm = *start;
  f.stopPm = *stop;
  f.stepPm = kUnusedStepPm;
  f.dwellMs = kUnusedDwellMs;
  f.speedNmPerS = kSweepSpeedTable[0];
  if (o.cycles < 0 || o.cycles > 65535) return Refusal{"cycles", "must be 0 to 65535"};
  f.cycles = static_cast<int32_t>(o.cycles);
  if (o.stepped) {
    const std::optional<int32_t> step = NearestPm(o.stepNm);
    if (!step) return Refusal{"step", "must fit the unit's 32-bit picometre field"};
    f.stepPm = *step;
    if (o.dwellMs < 0 || o.dwellMs > 65535) return Refusal{"dwell", "must be 0 to 65535 ms"};
    f.dwellMs = static_cast<int32_t>(o.dwellMs);
  } else {
    if (!o.speed) return Refusal{"", "a continuous sweep needs --speed"};
    const auto it = std::find_if(kSweepSpeedTable.begin(), kSweepSpeedTable.end(),
                                 [&](uint16_t s) { return static_cast<double>(s) == *o.speed; });
    if (it == kSweepSpeedTable.end()) {
      std::string list;
      for (uint16_t s : kSweepSpeedTable) list += (list.empty() ? "" : ", ") + std::to_string(s);
      return Refusal{"speed", "must be one of " + list + " nm/s"};
    }
    f.speedNmPerS = *it;
  }
  *out = f;
  return std::nullopt;
}

std::chrono::milliseconds SweepReportSilence(const SweepSetup& f) {
  constexpr std::chrono::milliseconds kReportSilence{5000};
  return kReportSilence +
         (f.mode == SweepMode::Stepped ? std::chrono::milliseconds(f.dwellMs) : std::chrono::milliseconds(0));
}

}  // namespace deze::client
