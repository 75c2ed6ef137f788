// The limits of a power scan's, a power monitor's and a sweep's settings: one check per job
// that the window and every front-end run before anything is sent, a refusal as a value
// (what broke which limit), and the one text each refusal is shown with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ops/scan.h"
#include "wire/frame.h"

namespace deze {

// A scan beyond this many points is refused as a mistyped step.
constexpr int64_t kMaxScanPoints = 1'000'000;
// The unit tunes in whole picometres: a smaller step would measure a wavelength again.
constexpr double kMinScanStepNm = 0.001;
// A monitor point is two exchanges of a few milliseconds: a shorter interval reads back to
// back anyway, and below a nanosecond a wait cannot even be expressed.
constexpr double kMinMonitorIntervalS = 0.001;
// One day: a longer interval is taken as a mistyped value.
constexpr double kMaxMonitorIntervalS = 86'400.0;
// A monitor of a fixed duration runs at most a year (0: until it is stopped).
constexpr double kMaxMonitorDurationS = 365.0 * 86'400.0;

// The setting a refusal is about, for a front-end to point at its field or option.
enum class ScanSetting { Start, Stop, Step, Settle, Averages, Interval, Duration };

struct ScanRefusal {
  enum class Kind {
    NotFinite,        // not a number, or infinite
    NotPositive,      // the step or the interval: 0 or below
    Negative,         // the settle time or the duration
    NoReads,          // averages below 1
    BelowResolution,  // the step: below kMinScanStepNm
    TooManyPoints,    // the scan: value is its point count, beyond kMaxScanPoints
    TooShort,         // the interval: below kMinMonitorIntervalS
    TooLong,          // the interval or the duration: beyond its maximum
  };
  Kind kind = Kind::NotFinite;
  ScanSetting setting = ScanSetting::Step;
  double value = 0.0;  // the value refused (TooManyPoints: the points the scan would have)
  double limit = 0.0;  // the limit it breaks, where the kind has one
};

// Empty when a run of these settings may start; else the first limit they break.
std::optional<ScanRefusal> CheckScanSettings(const ScanSettings& s);
std::optional<ScanRefusal> CheckMonitorSettings(const MonitorSettings& s);

// One sentence for messages: "The scan would have 2,000,001 points, more than 1,000,000
// points: use a larger step."
std::string ScanRefusalText(const ScanRefusal& r);

// A sweep as an operator gives it. Whether it makes sense (range, step, laser on) is the
// unit's call: it answers the set-up with a status. What is checked here is only what the
// set-up frame can carry.
struct SweepSettings {
  bool stepped = false;
  double startNm = 0.0;
  double stopNm = 0.0;
  std::optional<double> speed;  // continuous: nm/s, one of kSweepSpeedTable
  double stepNm = 0.0;          // stepped
  long long dwellMs = 0;        // stepped
  long long cycles = 1;
};

enum class SweepSetting { Start, Stop, Step, Dwell, Speed, Cycles };

struct SweepRefusal {
  enum class Kind {
    BeyondField,  // start, stop or step: beyond the set-up's signed 32-bit picometre field
    OutOfRange,   // cycles or dwell: outside 0 to 65535 (a 16-bit field)
    NoSpeed,      // a continuous sweep without a speed
    NotASpeed,    // a speed the table does not have
    // What the frame carries but the unit refuses (client::CheckSweepRun):
    UnitRange,     // cycles or dwell outside 1 to 65535, a step below 1 pm
    NoSpan,        // start and stop the same picometre (setting: Stop)
    StepOverSpan,  // the step beyond the distance from start to stop (value: that span, nm)
  };
  Kind kind = Kind::BeyondField;
  SweepSetting setting = SweepSetting::Start;
  double value = 0.0;
};

// Empty when the set-up frame can carry these settings, with *setup (when given) filled:
// start, stop and step to the nearest picometre (NearestPm); the fields the mode does not
// use carry the window's defaults. Else the first setting it cannot carry.
std::optional<SweepRefusal> CheckSweepSettings(const SweepSettings& s, SweepSetup* setup = nullptr);

// The option a sweep refusal is about as a front-end names it ("cycles"); empty for start
// and stop, whose text names them itself.
std::string_view SweepSettingName(SweepSetting s);
// The refusal's text without the option's name: "must be 0 to 65535".
std::string SweepRefusalText(const SweepRefusal& r);

}  // namespace deze
