#include "client/request_checks.h"

#include <algorithm>
#include <cmath>

namespace deze::client {

namespace {

bool FitsPm(float nm) {
  const float pm = nm * 1000.0f;
  return std::isfinite(pm) && pm < 2147483648.0f && pm >= -2147483648.0f;
}

}  // namespace

std::optional<Refusal> WavelengthRefusal(double nm) {
  // The frame carries whole picometres in 32 bits: refuse what it cannot carry rather
  // than send the conversion's stand-in value.
  const double pm = nm * 1000.0;
  if (!std::isfinite(pm) || pm >= 2147483648.0 || pm <= -2147483649.0)
    return Refusal{"", "wavelength " + std::to_string(nm) + " nm is beyond the unit's 32-bit picometre field"};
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

std::optional<Refusal> SweepSetupFor(const SweepOptions& o, SweepFields* out) {
  SweepFields f;
  f.mode = o.stepped ? SweepMode::Stepped : SweepMode::Continuous;
  f.startNm = static_cast<float>(o.startNm);
  f.stopNm = static_cast<float>(o.stopNm);
  if (o.stepped) f.stepNm = static_cast<float>(o.stepNm);

  if (!FitsPm(f.startNm) || !FitsPm(f.stopNm))
    return Refusal{"", "sweep start and stop must fit the unit's 32-bit picometre fields"};
  if (o.cycles < 0 || o.cycles > 65535) return Refusal{"cycles", "must be 0 to 65535"};
  f.cycles = static_cast<int32_t>(o.cycles);
  if (o.stepped) {
    if (!FitsPm(f.stepNm)) return Refusal{"step", "must fit the unit's 32-bit picometre field"};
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
    f.speedSelection = static_cast<int>(it - kSweepSpeedTable.begin());
  }
  *out = f;
  return std::nullopt;
}

std::chrono::milliseconds SweepReportSilence(const SweepFields& f) {
  constexpr std::chrono::milliseconds kReportSilence{5000};
  return kReportSilence +
         (f.mode == SweepMode::Stepped ? std::chrono::milliseconds(f.dwellMs) : std::chrono::milliseconds(0));
}

}  // namespace deze::client
