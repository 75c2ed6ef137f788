/*
 * Tests a request's values against its frame fields and the unit's limits before anything is sent,
 * and hands back a refusal as a value. An empty result means accepted, and only then is an output
 * parameter written. For sweeps, CheckSweepRun finds the first refusal, SweepRefusalWords puts it
 * into text, and SweepSetupFor joins the two.
 */
#include "client/request_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace deze::client {

std::optional<Refusal> WavelengthPm(double nm, int32_t* pm) {
  // The frame carries whole picometres in 32 bits: refuse what it cannot carry rather
  // than send a stand-in value.
  const std::optional<int32_t> p = NearestPm(nm);
  if (!p)
    return Refusal{
        "", "wavelength " + std::to_string(nm) + " nm is beyond the unit's 32-bit picometre field"};
  *pm = *p;
  return std::nullopt;
}

std::optional<Refusal> StepRefusal(long long pm) {
  if (pm < 0 || pm > 65535)
    return Refusal{"", "step " + std::to_string(pm) + " pm is outside 0 to 65535 (a 16-bit field)"};
  return std::nullopt;
}

std::optional<Refusal> RawRefusal(const std::string& code, std::size_t payloadBytes) {
  if (code.size() != 4 ||
      !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
    return Refusal{"", "CODE must be four letters, e.g. GTWL"};
  if (payloadBytes % 2 != 0)
    return Refusal{"", "the payload is counted in 16-bit words: give an even number of bytes"};
  // The limit is 65535 words, so 131070 bytes pass and 131072 are refused.
  if (payloadBytes > 2 * 0xFFFF) return Refusal{"", "the payload is longer than 65535 words"};
  return std::nullopt;
}

std::optional<SweepRefusal> CheckSweepRun(const SweepSettings& s, SweepSetup* out) {
  using K = SweepRefusal::Kind;
  constexpr long long kMaxWord = 65535;
  // Their fields would carry 0, but the unit runs no sweep with it: the range is 1 to 65535.
  if (s.cycles < 1 || s.cycles > kMaxWord)
    return SweepRefusal{K::UnitRange, SweepSetting::Cycles, static_cast<double>(s.cycles)};
  if (s.stepped && (s.dwellMs < 1 || s.dwellMs > kMaxWord))
    return SweepRefusal{K::UnitRange, SweepSetting::Dwell, static_cast<double>(s.dwellMs)};
  // Filled locally, so that a refusal further down leaves the caller's *out untouched.
  SweepSetup f;
  if (auto r = CheckSweepSettings(s, &f)) return r;
  // Compared in converted picometres, since two wavelengths that differ in nm can still land on
  // the same one.
  if (f.startPm == f.stopPm) return SweepRefusal{K::NoSpan, SweepSetting::Stop, s.stopNm};
  if (f.mode == SweepMode::Stepped) {
    if (f.stepPm < 1) return SweepRefusal{K::UnitRange, SweepSetting::Step, s.stepNm};
    // Widened before subtracting, so that a 32-bit difference cannot overflow; the absolute value
    // serves either direction. From 1550 to 1540 nm the span is 10000 pm: a step of 10000 passes,
    // 10001 is refused, and the refusal carries the span as 10.0 nm.
    const long long spanPm = std::llabs(static_cast<long long>(f.stopPm) - f.startPm);
    if (f.stepPm > spanPm)
      return SweepRefusal{K::StepOverSpan, SweepSetting::Step,
                          static_cast<double>(spanPm) / 1000.0};
  }
  if (out) *out = f;
  return std::nullopt;
}

Refusal SweepRefusalWords(const SweepRefusal& r) {
  // "a continuous sweep needs --speed" names its option itself.
  const bool named = r.kind != SweepRefusal::Kind::NoSpeed;
  return Refusal{named ? std::string(SweepSettingName(r.setting)) : std::string(),
                 SweepRefusalText(r)};
}

std::optional<Refusal> SweepSetupFor(const SweepOptions& o, SweepSetup* out) {
  const std::optional<SweepRefusal> r = CheckSweepRun(o, out);
  if (!r) return std::nullopt;
  return SweepRefusalWords(*r);
}

std::chrono::milliseconds SweepReportSilence(const SweepSetup& f) {
  constexpr std::chrono::milliseconds kReportSilence{5000};
  // A stepped sweep with a dwell of 2000 ms gets 7 s. The dwell is added because it can reach
  // 65535 ms, far longer than the fixed part.
  return kReportSilence + (f.mode == SweepMode::Stepped ? std::chrono::milliseconds(f.dwellMs)
                                                        : std::chrono::milliseconds(0));
}

}  // namespace deze::client
