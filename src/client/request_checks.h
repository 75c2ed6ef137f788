// What a request's frame can carry, checked before anything is sent: shared by dezectl
// (a usage error, exit code 2) and the Python module (ValueError).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "ops/scan_limits.h"
#include "ops/sweep.h"

namespace deze::client {

// Why a value was refused. `option` names the value the text is about ("cycles"), empty
// when the text names its values itself; dezectl shows it as "--cycles".
struct Refusal {
  std::string option;
  std::string text;
  // "--cycles must be 1 to 65535", or with another prefix ("cycles must ...").
  std::string Say(const std::string& optionPrefix = "--") const {
    return option.empty() ? text : optionPrefix + option + " " + text;
  }
};

// GOWL: the wavelength's nearest picometre (NearestPm), or why the signed 32-bit field
// cannot carry it.
std::optional<Refusal> WavelengthPm(double nm, int32_t* pm);
// UPWL, DNWL: picometres in a 16-bit field.
std::optional<Refusal> StepRefusal(long long pm);
// Any request by code and payload size: four letters, whole 16-bit words, at most 65535.
std::optional<Refusal> RawRefusal(const std::string& code, std::size_t payloadBytes);

// A sweep's settings (their check: CheckSweepSettings), and whether a front-end follows it.
struct SweepOptions : SweepSettings {
  bool wait = false;
};
// A sweep the unit would run: what CheckSweepSettings checks (its frame can carry it), and
// what the unit refuses although the frame carries it: 0 cycles, start and stop the same
// picometre and, for a stepped sweep, a dwell of 0 or a step below 1 pm or beyond the span.
// Empty with *out (when given) filled, or the first refusal as a value.
std::optional<SweepRefusal> CheckSweepRun(const SweepSettings& s, SweepSetup* out);
// A sweep refusal in words, with the option it is about.
Refusal SweepRefusalWords(const SweepRefusal& r);
// The SWST set-up for these options (CheckSweepRun), or why they cannot be sent, with the
// option it is about.
std::optional<Refusal> SweepSetupFor(const SweepOptions& o, SweepSetup* out);
// How long a follower waits for the next sweep report before it gives up: a few seconds,
// plus the dwell time of a stepped sweep.
std::chrono::milliseconds SweepReportSilence(const SweepSetup& s);

}  // namespace deze::client
