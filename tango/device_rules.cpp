/*
 * Holds the decisions a request goes through, as plain functions that keep nothing between calls.
 * State inputs are folded into one DeviceState, and that state settles whether an action may run.
 * The value checks return nothing when a value passes and a Problem with reason and text when it
 * does not; the wavelength and scan checks fill the caller's output after the last test, so a
 * refusal leaves it as it was. Wavelengths are compared as whole picometres, not as doubles.
 */
#include "device_rules.h"

#include <cmath>

#include "client/request_checks.h"
#include "ops/scan_limits.h"
#include "wire/answer_decoder.h"

namespace deze::tango {

bool Allowed(Action a, DeviceState s) {
  using S = DeviceState;
  // Comes before the switch, so during Init even the actions that return true below, such as Off
  // and Stop, are refused.
  if (s == S::Init) return a == Action::Init;
  switch (a) {
    case Action::On:
    case Action::WriteWavelength:
    case Action::PowerReference:
      return s == S::Off || s == S::On;
    case Action::StartSweep:
    case Action::Step:
    case Action::Scan:
      return s == S::On;
    case Action::StopSweep:
      return s == S::On || s == S::Moving;
    // Switching off stays possible in every state: it is the safe way out.
    case Action::Off:
    case Action::Stop:
    case Action::Init:
    case Action::WriteSweepSetting:
    case Action::ReadKept:
      return true;
    // A reading in FAULT is how the device finds the unit back.
    case Action::ReadUnit:
      return true;
  }
  return false;
}

// The order is the priority: with fault and sweeping both true the result is Fault. A laser state
// not yet told counts as Off, so Scan and StartSweep stay refused until laserOn holds true.
DeviceState StateOf(const StateInputs& in) {
  if (in.starting) return DeviceState::Init;
  if (in.fault) return DeviceState::Fault;
  if (in.sweeping || in.scanning) return DeviceState::Moving;
  return in.laserOn.value_or(false) ? DeviceState::On : DeviceState::Off;
}

const char* ReasonName(Reason r) {
  switch (r) {
    case Reason::UnitError:
      return "DEZE_UnitError";
    case Reason::LinkError:
      return "DEZE_LinkError";
    case Reason::NoAnswer:
      return "DEZE_NoAnswer";
    case Reason::Range:
      return "DEZE_Range";
    case Reason::BadValue:
      return "DEZE_BadValue";
  }
  return "DEZE_UnitError";
}

// Range is not among the results: it comes from the value checks below. None maps to LinkError, so
// a failure without a kind still carries a reason.
Reason ReasonOf(client::FailureKind k) {
  using K = client::FailureKind;
  switch (k) {
    case K::UnitError:
      return Reason::UnitError;
    case K::Usage:
    case K::BadFirmware:
      return Reason::BadValue;
    case K::NoAnswer:
      return Reason::NoAnswer;
    // A damaged answer is the line's fault, as is a port that failed or a wait cut short.
    case K::Link:
    case K::Framing:
    case K::Interrupted:
    case K::None:
      return Reason::LinkError;
  }
  return Reason::LinkError;
}

Problem ProblemOf(const client::Failure& f) { return Problem{ReasonOf(f.kind), f.reason}; }

namespace {

std::string RangeText(const Range& r) {
  return "the unit's range " + Format3(r.fromNm) + " to " + Format3(r.toNm) + " nm";
}

// Both ends belong to the range. With an upper end of 1565.000 nm, 1565.0004 rounds to 1565000 pm
// and passes, while 1565.0006 rounds to 1565001 pm and does not. If one of the three has no
// picometre value, the answer is false.
bool InRange(double nm, const Range& r) {
  const auto pm = NearestPm(nm), from = NearestPm(r.fromNm), to = NearestPm(r.toNm);
  return pm && from && to && *pm >= *from && *pm <= *to;
}

}  // namespace

std::optional<Problem> CheckFinite(double v, const char* what) {
  if (std::isfinite(v)) return std::nullopt;
  return Problem{Reason::BadValue, std::string(what) + " must be a finite number"};
}

std::optional<Problem> CheckWavelength(double nm, const Range& range, int32_t* pm) {
  if (auto p = CheckFinite(nm, "the wavelength")) return p;
  int32_t value = 0;
  if (const auto refused = client::WavelengthPm(nm, &value))
    return Problem{Reason::Range, refused->Say()};
  if (!InRange(nm, range))
    return Problem{Reason::Range, Format3(nm) + " nm is outside " + RangeText(range)};
  *pm = value;
  return std::nullopt;
}

std::optional<Problem> CheckStepPm(long long pm) {
  if (const auto refused = client::StepRefusal(pm)) return Problem{Reason::Range, refused->Say()};
  return std::nullopt;
}

std::optional<Problem> CheckScanArgs(const std::vector<double>& args, const Range& range,
                                     ScanSettings* out) {
  if (args.size() != 3 && args.size() != 5)
    return Problem{Reason::BadValue,
                   "Scan takes [start_nm, stop_nm, step_nm] or [start_nm, stop_nm, step_nm, "
                   "settle_ms, averages], not " +
                       std::to_string(args.size()) + " values"};
  static const char* const kNames[] = {"start_nm", "stop_nm", "step_nm", "settle_ms", "averages"};
  for (std::size_t i = 0; i < args.size(); ++i)
    if (auto p = CheckFinite(args[i], kNames[i])) return p;
  ScanSettings s;
  s.startNm = args[0];
  s.stopNm = args[1];
  s.stepNm = args[2];
  if (args.size() == 5) {
    // Whole numbers within int: anything else is a mistake, not something to round.
    for (std::size_t i = 3; i < 5; ++i)
      if (args[i] != std::trunc(args[i]) || std::fabs(args[i]) > 1e9)
        return Problem{Reason::BadValue, std::string(kNames[i]) + " must be a whole number"};
    // The 1e9 bound above keeps both casts inside a 32-bit int, whose top is 2147483647. A 2.5 has
    // been refused by then; a -3 has not, and goes on to CheckScanSettings.
    s.settleMs = static_cast<int>(args[3]);
    s.averages = static_cast<int>(args[4]);
  }
  if (const auto refused = CheckScanSettings(s))
    return Problem{Reason::BadValue, ScanRefusalText(*refused)};
  for (double nm : {s.startNm, s.stopNm})
    if (!InRange(nm, range))
      return Problem{Reason::Range, Format3(nm) + " nm is outside " + RangeText(range)};
  *out = s;
  return std::nullopt;
}

namespace {

// Shared by both sweep checks, so that a refusal gets the same reason and wording from either. The
// setting's name goes in front of the text only when there is one.
std::optional<Problem> SweepProblem(const std::optional<SweepRefusal>& refused) {
  if (!refused) return std::nullopt;
  const bool range = refused->kind == SweepRefusal::Kind::BeyondField ||
                     refused->kind == SweepRefusal::Kind::OutOfRange ||
                     refused->kind == SweepRefusal::Kind::UnitRange;
  const std::string name(SweepSettingName(refused->setting));
  return Problem{range ? Reason::Range : Reason::BadValue,
                 (name.empty() ? "" : "sweep " + name + " ") + SweepRefusalText(*refused)};
}

}  // namespace

std::optional<Problem> CheckSweep(const SweepSettings& s, SweepSetup* setup) {
  return SweepProblem(CheckSweepSettings(s, setup));
}

std::optional<Problem> CheckSweepStart(const SweepSettings& s, SweepSetup* setup) {
  return SweepProblem(client::CheckSweepRun(s, setup));
}

// From 6.000 to 6.049 is 49 thousandths against a threshold of 50, so no change; 6.050 reaches it.
// Because the base is the last value pushed, a slow drift adds up until it does.
bool PowerChanged(std::optional<double> lastDbm, double nowDbm) {
  // In the wire's thousandths, so that 6.000 to 6.050 counts as 0.05 whatever the floats say.
  return !lastDbm || std::llround(std::fabs(nowDbm - *lastDbm) * 1000.0) >=
                         std::llround(kPowerAbsChangeDb * 1000.0);
}

// 1550.0001 and 1550.0004 both round to 1550000 pm, so they are equal here. Two readings without a
// picometre value are equal as well.
bool WavelengthChanged(std::optional<double> lastNm, double nowNm) {
  return !lastNm || NearestPm(*lastNm) != NearestPm(nowNm);
}

}  // namespace deze::tango
