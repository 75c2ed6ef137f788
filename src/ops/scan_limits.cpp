/*
 * Turns scan, monitor and sweep settings into either an empty optional or one refusal value, and a
 * refusal into its text. The checks test settings in a fixed order and return at the first
 * failure, so later steps lean on earlier ones: the point count divides by a step already known to
 * be finite and positive. The text functions see nothing but the refusal, so a check has to store
 * in it whatever number the sentence prints. The sweep check also builds the set-up as it goes and
 * hands it over once all tests have passed.
 */
#include "ops/scan_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ops/sweep.h"

namespace deze {

namespace {

// Point counts this large are shown in the exponent form.
constexpr double kLargestGrouped = 1e15;
constexpr double kSecondsPerDay = 86'400.0;

using Kind = ScanRefusal::Kind;

// The limit stays 0 for the kinds whose sentence prints none: NotFinite, NotPositive and Negative.
std::optional<ScanRefusal> Refuse(Kind kind, ScanSetting setting, double value,
                                  double limit = 0.0) {
  return ScanRefusal{kind, setting, value, limit};
}

// "1,000,000": whole numbers with their thousands grouped.
std::string Grouped(double v) {
  // The sign is taken off first so that the comma loop sees digits alone. llround needs a result
  // that fits a long long, so larger values must be kept away by the caller.
  std::string digits = std::to_string(std::llround(std::fabs(v)));
  // Goes from right to left so that an insertion never shifts a position still to come: 1000001
  // has 7 digits, gets commas at 4 and then at 1, and ends as 1,000,001. The signed index lets a
  // number of one to three digits skip the loop.
  for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return v < 0 ? "-" + digits : digits;
}

// A value as it was given: "0.0005", "1e+10".
std::string Given(double v) {
  char buf[48];
  // %g keeps six significant digits, so 1234567 is shown as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A limit in seconds: "1 ms", "86,400 s (1 day)".
std::string SpanText(double s) {
  // Scaled before Grouped rounds to a whole number, or 0.001 s would come out as 0.
  if (s < 1.0) return Grouped(s * 1000.0) + " ms";
  std::string t = Grouped(s) + " s";
  const double days = s / kSecondsPerDay;
  // Days are added only when they come out whole: 31,536,000 s gains (365 days), while 90,000 s
  // would stay in seconds.
  if (days >= 1.0 && days == std::floor(days))
    t += " (" + Grouped(days) + (days == 1.0 ? " day)" : " days)");
  return t;
}

const char* Name(ScanSetting s) {
  switch (s) {
    case ScanSetting::Start:
      return "The start";
    case ScanSetting::Stop:
      return "The stop";
    case ScanSetting::Step:
      return "The step";
    case ScanSetting::Settle:
      return "The settle time";
    case ScanSetting::Averages:
      return "Averages";
    case ScanSetting::Interval:
      return "The interval";
    case ScanSetting::Duration:
      return "The duration";
  }
  return "A setting";
}

// Each unit brings its own leading space, so it can follow a number directly; Averages is a bare
// count and has none.
const char* UnitOf(ScanSetting s) {
  switch (s) {
    case ScanSetting::Start:
    case ScanSetting::Stop:
    case ScanSetting::Step:
      return " nm";
    case ScanSetting::Settle:
      return " ms";
    case ScanSetting::Interval:
    case ScanSetting::Duration:
      return " s";
    case ScanSetting::Averages:
      return "";
  }
  return "";
}

// The points a scan would have; an estimate past what ScanPointCount counts.
double PlannedPoints(const ScanSettings& s) {
  // Start may lie above stop, since the distance is taken without its sign.
  const double steps = std::fabs(s.stopNm - s.startNm) / s.stepNm;
  // Negated so that an infinite quotient, which huge finite wavelengths can give, also takes this
  // branch and never reaches ScanPointCount or the cast.
  if (!(steps < 1e12)) return steps + 1.0;
  return static_cast<double>(ScanPointCount(s));
}

}  // namespace

std::optional<ScanRefusal> CheckScanSettings(const ScanSettings& s) {
  // All three must be finite before PlannedPoints calculates with them. When several are bad,
  // start is reported before stop and stop before step.
  if (!std::isfinite(s.startNm)) return Refuse(Kind::NotFinite, ScanSetting::Start, s.startNm);
  if (!std::isfinite(s.stopNm)) return Refuse(Kind::NotFinite, ScanSetting::Stop, s.stopNm);
  if (!std::isfinite(s.stepNm)) return Refuse(Kind::NotFinite, ScanSetting::Step, s.stepNm);
  if (!(s.stepNm > 0.0)) return Refuse(Kind::NotPositive, ScanSetting::Step, s.stepNm);
  // A hair of slack: 0.001 typed in any front-end is the limit itself.
  if (s.stepNm < kMinScanStepNm * (1.0 - 1e-9))
    return Refuse(Kind::BelowResolution, ScanSetting::Step, s.stepNm, kMinScanStepNm);
  // A settle time of 0 passes, but at least one read is needed.
  if (s.settleMs < 0) return Refuse(Kind::Negative, ScanSetting::Settle, s.settleMs);
  if (s.averages < 1) return Refuse(Kind::NoReads, ScanSetting::Averages, s.averages, 1.0);
  // Too many points is a step too small for the range: the step is what to change.
  const double points = PlannedPoints(s);
  // The refusal carries the point count, not the step, because the sentence prints the count.
  // Exactly kMaxScanPoints still passes.
  if (points > static_cast<double>(kMaxScanPoints))
    return Refuse(Kind::TooManyPoints, ScanSetting::Step, points,
                  static_cast<double>(kMaxScanPoints));
  return std::nullopt;
}

std::optional<ScanRefusal> CheckMonitorSettings(const MonitorSettings& s) {
  const double interval = s.intervalS, duration = s.durationS;
  if (!std::isfinite(interval)) return Refuse(Kind::NotFinite, ScanSetting::Interval, interval);
  if (!(interval > 0.0)) return Refuse(Kind::NotPositive, ScanSetting::Interval, interval);
  // Both ends are inclusive and have no slack, unlike the scan step: 0.001 s and 86,400 s pass,
  // 0.0005 s is TooShort.
  if (interval < kMinMonitorIntervalS)
    return Refuse(Kind::TooShort, ScanSetting::Interval, interval, kMinMonitorIntervalS);
  if (interval > kMaxMonitorIntervalS)
    return Refuse(Kind::TooLong, ScanSetting::Interval, interval, kMaxMonitorIntervalS);
  if (!std::isfinite(duration)) return Refuse(Kind::NotFinite, ScanSetting::Duration, duration);
  // Zero passes here, though not for the interval, because it asks for an open-ended run.
  if (duration < 0.0) return Refuse(Kind::Negative, ScanSetting::Duration, duration);
  if (duration > kMaxMonitorDurationS)
    return Refuse(Kind::TooLong, ScanSetting::Duration, duration, kMaxMonitorDurationS);
  return std::nullopt;
}

std::string ScanRefusalText(const ScanRefusal& r) {
  const std::string name = Name(r.setting);
  switch (r.kind) {
    case Kind::NotFinite:
      return name + " must be a finite number.";
    case Kind::NotPositive:
      return name + " must be above 0" + UnitOf(r.setting) + ".";
    case Kind::Negative:
      return name + " cannot be negative.";
    case Kind::NoReads:
      return "Averages must be at least " + Grouped(r.limit) + ".";
    // The limit is held in nm and shown in pm: 0.001 times 1000 prints as 1. The value goes
    // through Given, as Grouped would round 0.0005 to 0.
    case Kind::BelowResolution:
      return "A step of " + Given(r.value) +
             " nm would measure the same wavelength more than once: the step is below the "
             "unit's " +
             Grouped(r.limit * 1000.0) + " pm.";
    case Kind::TooManyPoints: {
      const std::string limit = "more than " + Grouped(r.limit) + " points";
      // Counts from 1e15 up, and infinity, are described without a number, which also keeps
      // Grouped within the range of llround.
      if (!(r.value < kLargestGrouped))
        return "The scan would have far " + limit + ": use a larger step.";
      return "The scan would have " + Grouped(r.value) + " points, " + limit +
             ": use a larger step.";
    }
    // CheckMonitorSettings sets this kind and TooLong for values in seconds, so the unit is
    // written out in both sentences.
    case Kind::TooShort:
      return name + " of " + Given(r.value) + " s is below the monitor's shortest, " +
             SpanText(r.limit) + ".";
    case Kind::TooLong:
      return name + " of " + Given(r.value) + " s is beyond the monitor's longest, " +
             SpanText(r.limit) + ".";
  }
  return name + " is refused.";
}

namespace {

// The step and dwell a continuous sweep's set-up carries, and the speed a stepped one's does:
// the window's defaults, which the unit ignores for that mode.
constexpr int32_t kUnusedStepPm = 5000;
constexpr int32_t kUnusedDwellMs = 200;
// A long long like the settings compared with it, so nothing is narrowed before its range is
// known.
constexpr long long kMaxWord = 65535;

}  // namespace

std::optional<SweepRefusal> CheckSweepSettings(const SweepSettings& s, SweepSetup* setup) {
  using K = SweepRefusal::Kind;
  // Filled locally, so a refusal leaves the caller's *setup untouched.
  SweepSetup f;
  f.mode = s.stepped ? SweepMode::Stepped : SweepMode::Continuous;
  const std::optional<int32_t> start = NearestPm(s.startNm), stop = NearestPm(s.stopNm);
  if (!start) return SweepRefusal{K::BeyondField, SweepSetting::Start, s.startNm};
  if (!stop) return SweepRefusal{K::BeyondField, SweepSetting::Stop, s.stopNm};
  f.startPm = *start;
  f.stopPm = *stop;
  // Both modes start from these values; below, stepped replaces step and dwell, and continuous
  // replaces speed.
  f.stepPm = kUnusedStepPm;
  f.dwellMs = kUnusedDwellMs;
  f.speedNmPerS = kSweepSpeedTable[0];
  // Tested before the cast, so 65536 is refused and not wrapped to fit. Zero passes because the
  // frame can carry it.
  if (s.cycles < 0 || s.cycles > kMaxWord)
    return SweepRefusal{K::OutOfRange, SweepSetting::Cycles, static_cast<double>(s.cycles)};
  f.cycles = static_cast<int32_t>(s.cycles);
  if (s.stepped) {
    const std::optional<int32_t> step = NearestPm(s.stepNm);
    if (!step) return SweepRefusal{K::BeyondField, SweepSetting::Step, s.stepNm};
    f.stepPm = *step;
    if (s.dwellMs < 0 || s.dwellMs > kMaxWord)
      return SweepRefusal{K::OutOfRange, SweepSetting::Dwell, static_cast<double>(s.dwellMs)};
    f.dwellMs = static_cast<int32_t>(s.dwellMs);
  } else {
    if (!s.speed) return SweepRefusal{K::NoSpeed, SweepSetting::Speed, 0.0};
    // The match is exact: 120 is found, 120.5 is not, and NaN equals no entry, so it is refused
    // too.
    const auto it = std::find_if(kSweepSpeedTable.begin(), kSweepSpeedTable.end(),
                                 [&](uint16_t v) { return static_cast<double>(v) == *s.speed; });
    if (it == kSweepSpeedTable.end())
      return SweepRefusal{K::NotASpeed, SweepSetting::Speed, *s.speed};
    f.speedNmPerS = *it;
  }
  if (setup) *setup = f;
  return std::nullopt;
}

std::string_view SweepSettingName(SweepSetting s) {
  switch (s) {
    case SweepSetting::Start:
    case SweepSetting::Stop:
      return "";
    case SweepSetting::Step:
      return "step";
    case SweepSetting::Dwell:
      return "dwell";
    case SweepSetting::Speed:
      return "speed";
    case SweepSetting::Cycles:
      return "cycles";
  }
  return "";
}

// Texts that begin with "must" need the setting's name put before them; the others are whole
// statements.
std::string SweepRefusalText(const SweepRefusal& r) {
  switch (r.kind) {
    case SweepRefusal::Kind::BeyondField:
      if (r.setting == SweepSetting::Step) return "must fit the unit's 32-bit picometre field";
      return "sweep start and stop must fit the unit's 32-bit picometre fields";
    case SweepRefusal::Kind::OutOfRange:
      return r.setting == SweepSetting::Dwell ? "must be 0 to 65535 ms" : "must be 0 to 65535";
    case SweepRefusal::Kind::NoSpeed:
      return "a continuous sweep needs --speed";
    case SweepRefusal::Kind::NotASpeed: {
      std::string list;
      // Built from the table, so the message follows any change to the speeds.
      for (uint16_t v : kSweepSpeedTable) list += (list.empty() ? "" : ", ") + std::to_string(v);
      return "must be one of " + list + " nm/s";
    }
    case SweepRefusal::Kind::UnitRange:
      if (r.setting == SweepSetting::Step) return "must be at least 1 pm";
      return r.setting == SweepSetting::Dwell ? "must be 1 to 65535 ms" : "must be 1 to 65535";
    case SweepRefusal::Kind::NoSpan:
      return "sweep start and stop must differ";
    case SweepRefusal::Kind::StepOverSpan: {
      // The value here is the span, not the refused step; three decimals show it to the picometre,
      // as in 0.500.
      char span[48];
      std::snprintf(span, sizeof span, "%.3f", r.value);
      return std::string("must not exceed the sweep's span, ") + span + " nm";
    }
  }
  return "";
}

}  // namespace deze
