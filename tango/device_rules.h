// What deze-tango decides without Tango: which command runs in which state, which values
// reach the unit, which failure kind becomes which DevFailed reason, and when a reading is
// worth a change event. The device class applies these; the tests run them as tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/unit_link.h"
#include "ops/scan.h"
#include "ops/scan_limits.h"

namespace deze::tango {

// The device's states, as Tango's OFF, ON, MOVING, FAULT and INIT.
enum class DeviceState { Init, Off, On, Moving, Fault };

// What a client asks for, grouped by the states it makes sense in.
enum class Action {
  On,   // On, Output = true
  Off,  // Off, Output = false
  StartSweep,
  StopSweep,
  Step,            // StepUp, StepDown
  PowerReference,  // ScanPowerReference
  Scan,
  Stop,  // ends a scan or a sweep
  Init,
  WriteWavelength,
  WriteSweepSetting,  // SweepMode, SweepStart, ... (kept by the server until StartSweep)
  ReadUnit,           // a reading that asks the unit (Wavelength, Power, Temperature, ...)
  ReadKept,           // a value the server keeps (sweep set-up, progress, the last scan)
};

bool Allowed(Action a, DeviceState s);

// What the state is made of. laserOn is empty until the unit has told it.
struct StateInputs {
  bool starting = false;
  bool fault = false;
  std::optional<bool> laserOn;
  bool sweeping = false;
  bool scanning = false;
};
DeviceState StateOf(const StateInputs& in);

// A DevFailed's reason, by kind.
enum class Reason { UnitError, LinkError, NoAnswer, Range, BadValue };
// "DEZE_UnitError", ...
const char* ReasonName(Reason r);
Reason ReasonOf(client::FailureKind k);

// A refused value or a failed request: the reason and a description in words.
struct Problem {
  Reason reason = Reason::BadValue;
  std::string text;
};
Problem ProblemOf(const client::Failure& f);

// The unit's wavelength range, from its identity.
struct Range {
  double fromNm = 0.0;
  double toNm = 0.0;
};

// A wavelength to tune to: finite, its nearest picometre (the rule every front-end shares)
// inside the range. *pm is set when it is.
std::optional<Problem> CheckWavelength(double nm, const Range& range, int32_t* pm);
// A StepUp/StepDown step in picometres: 0 to 65535 (the frame's 16-bit field).
std::optional<Problem> CheckStepPm(long long pm);
// Scan's argument: [start_nm, stop_nm, step_nm] or [start_nm, stop_nm, step_nm, settle_ms,
// averages]; every value finite, settle and averages whole, the settings within the scan's
// limits and start and stop inside the range. *out is set when it is.
std::optional<Problem> CheckScanArgs(const std::vector<double>& args, const Range& range,
                                     ScanSettings* out);
// A sweep set-up: what its frame can carry (CheckSweepSettings). A value beyond a field is
// a range problem, a speed the unit does not know a bad value. *setup is set when it can.
std::optional<Problem> CheckSweep(const SweepSettings& s, SweepSetup* setup);
// A sweep about to start: besides CheckSweep, what the unit would refuse although the frame
// carries it: 0 cycles or dwell (a range problem), start equal to stop or a step beyond the
// span (bad values).
std::optional<Problem> CheckSweepStart(const SweepSettings& s, SweepSetup* setup);
// A value written to a floating attribute: finite.
std::optional<Problem> CheckFinite(double v, const char* what);

// The power's absolute change that makes a change event (also the attribute's abs_change).
constexpr double kPowerAbsChangeDb = 0.05;
// A new reading worth a change event against the last one pushed (none yet: always).
bool PowerChanged(std::optional<double> lastDbm, double nowDbm);
// Wavelengths are whole picometres on the wire: any other picometre is a change.
bool WavelengthChanged(std::optional<double> lastNm, double nowNm);

}  // namespace deze::tango
