// The sweep set-up as SCPI settings: the mode, and the other settings as rows of one table
// (header, unit, limits, field), each checked as the set-up request would carry it.
#include <algorithm>
#include <cmath>

#include "instrument.h"
#include "instrument_detail.h"
#include "ops/sweep.h"

namespace deze::scpi {

using namespace detail;

namespace {

// Upper limit of both the dwell in milliseconds and the cycle count: the largest value 16 unsigned
// bits hold.
constexpr double kMaxWord = 65535.0;

}  // namespace

// Each row points at one Settings field, through real for a double or whole for an integer, and
// SweepSetting reads and writes the field through that pointer. The scale turns the kept unit into
// the one used on the wire: 1550 nm times 1e-9 is 1.55e-6 m.
const std::vector<Instrument::SweepSettingRow>& Instrument::SweepSettingRows() {
  using Row = SweepSettingRow;
  using L = Row::Limits;
  using S = Row::Store;
  // Both iterators are dereferenced below, so the speed table must not be empty; its order does
  // not matter.
  const auto [slowest, fastest] =
      std::minmax_element(kSweepSpeedTable.begin(), kSweepSpeedTable.end());
  // Built on the first call and kept, so references to rows stay valid. Fixed limits are in wire
  // units: the dwell runs from 0.001 to 65.535 s. The zeros in the UnitRange and UpToSpan rows are
  // replaced by SweepSetting on each command.
  static const std::vector<Row> rows = {
      {"[SOURce]:WAVelength:SWEep:STARt", "start", Dimension::Length, 1e-9, L::UnitRange, 0, 0,
       S::Picometres, true, &Settings::startNm, nullptr, deze::SweepSetting::Start},
      {"[SOURce]:WAVelength:SWEep:STOP", "stop", Dimension::Length, 1e-9, L::UnitRange, 0, 0,
       S::Picometres, true, &Settings::stopNm, nullptr, deze::SweepSetting::Stop},
      {"[SOURce]:WAVelength:SWEep:STEP", "step", Dimension::Length, 1e-9, L::UpToSpan, 0, 0,
       S::Picometres, true, &Settings::stepNm, nullptr, deze::SweepSetting::Step},
      {"[SOURce]:WAVelength:SWEep:DWELl", "dwell", Dimension::Time, 1e-3, L::Fixed, 1 / 1000.0,
       kMaxWord / 1000.0, S::Milliseconds, true, nullptr, &Settings::dwellMs,
       deze::SweepSetting::Dwell},
      {"[SOURce]:WAVelength:SWEep:SPEed", "speed", Dimension::None, 1, L::Fixed,
       static_cast<double>(*slowest), static_cast<double>(*fastest), S::AsIs, false,
       &Settings::speed, nullptr, deze::SweepSetting::Speed},
      {"[SOURce]:WAVelength:SWEep:CYCLes", "cycles", Dimension::None, 1, L::Fixed, 1, kMaxWord,
       S::Whole, true, nullptr, &Settings::cycles, deze::SweepSetting::Cycles},
  };
  return rows;
}

// Checks the candidate settings as a stepped or continuous run according to the row's own flag,
// not the current mode, so a setting can be prepared before its mode is selected.
bool Instrument::CheckSetup(Context& x, const Settings& s, const SweepSettingRow& row) {
  // Refused only for what the new value breaks: a step that an earlier STARt or STOP left
  // beyond the span is not the dwell's fault (START refuses it).
  const auto refused = client::CheckSweepRun(Options(s, row.stepped), nullptr);
  if (!refused) return true;
  // A NoSpan refusal counts against a new start or stop whichever setting it names, since either
  // end can remove the span.
  const bool startOrStop =
      row.setting == deze::SweepSetting::Start || row.setting == deze::SweepSetting::Stop;
  if (refused->setting != row.setting &&
      !(refused->kind == SweepRefusal::Kind::NoSpan && startOrStop))
    return true;
  return x.Fail(kDataOutOfRange, client::SweepRefusalWords(*refused).Say(""));
}

// Only stores the mode; StartSweep reads it later and refuses to start in Manual.
bool Instrument::SweepMode(Context& x) {
  using Mode = Settings::Mode;
  if (x.m.query) {
    if (!x.NoParams()) return false;
    const Mode m = m_settings.mode;
    x.Answer(m == Mode::Continuous ? "CONT" : m == Mode::Stepped ? "STEP" : "MAN");
    return true;
  }
  if (!x.OneParam()) return false;
  if (IsKeyword(x.P(), "CONTinuous"))
    m_settings.mode = Mode::Continuous;
  else if (IsKeyword(x.P(), "STEPped"))
    m_settings.mode = Mode::Stepped;
  else if (IsKeyword(x.P(), "MANual"))
    m_settings.mode = Mode::Manual;
  else
    return x.Fail(kDataTypeError, "CONTinuous, STEPped or MANual");
  return true;
}

bool Instrument::SweepSetting(Context& x) {
  using Row = SweepSettingRow;
  const Row& row = *x.row;
  // Reads the row's field from whichever Settings it is given: the current ones for a query,
  // default-constructed ones for the default handed to Number.
  auto kept = [&](const Settings& s) {
    return row.real ? s.*row.real : static_cast<double>(s.*row.whole);
  };
  if (x.m.query) {
    if (!x.NoParams()) return false;
    const double v = kept(m_settings);
    x.Answer(row.dimension == Dimension::None ? std::to_string(std::llround(v))
                                              : FormatNr3(v * row.scale));
    return true;
  }
  if (!x.OneParam()) return false;
  // Limits are in wire units, like the number they are compared with.
  double min = row.min, max = row.max;
  const Identity* id = nullptr;
  switch (row.limits) {
    case Row::Limits::UnitRange:
      id = UnitIdentity(x);
      if (!id) return false;
      min = id->fromNm * row.scale;
      max = id->toNm * row.scale;
      break;
    case Row::Limits::UpToSpan:
      min = PmToMetres(kMinStepPm);
      // The floor of 0.001 nm keeps the maximum at 1 pm when start equals stop. From 1520 to 1600
      // nm it is 80 nm, or 8e-8 m.
      max = std::max(std::fabs(m_settings.stopNm - m_settings.startNm), 0.001) * row.scale;
      break;
    case Row::Limits::Fixed:
      break;
  }
  const auto v = x.Number(row.dimension, min, max, kept(Settings{}) * row.scale);
  if (!v) return false;
  // Checked as given, before any rounding to whole units: 1E300 is refused as itself. Half a
  // kept unit of slack, as it would round into the range; a speed is checked against its list.
  const double slack = row.store == Row::Store::Picometres     ? 0.5e-12
                       : row.store == Row::Store::Milliseconds ? 0.5e-3
                                                               : 0.0;
  // Written as a negated "inside" test so that a NaN is refused too. With the slack, a dwell of
  // 65.5354 s passes and is kept as 65535 ms.
  if (row.store != Row::Store::AsIs && !(*v >= min - slack && *v <= max + slack)) {
    // "step must be 0.001 to 80.000 nm", "cycles must be 1 to 65535".
    const double from = min / row.scale, to = max / row.scale;
    if (row.dimension != Dimension::Length)
      return x.Fail(kDataOutOfRange, std::string(row.name) + " must be " +
                                         std::to_string(std::llround(from)) + " to " +
                                         std::to_string(std::llround(to)) +
                                         (row.dimension == Dimension::Time ? " ms" : ""));
    const std::string range = Format3(from) + " to " + Format3(to) + " nm";
    // Only the start and stop rows set id, so it also selects the wording.
    return x.Fail(kDataOutOfRange, id ? "outside the unit's range " + range
                                      : std::string(row.name) + " must be " + range);
  }

  double value = *v;
  switch (row.store) {
    case Row::Store::Picometres:
      value = static_cast<double>(RoundPm(*v)) / 1000.0;
      if (id) {
        // A wavelength in the unit's range, to its whole picometres.
        const long long pm = std::llround(value * 1000.0);
        // Compared as whole picometres, so floating-point noise in the nanometre values cannot
        // refuse a wavelength exactly at a limit.
        if (pm < std::llround(id->fromNm * 1000.0) || pm > std::llround(id->toNm * 1000.0))
          return x.Fail(kDataOutOfRange, "outside the unit's range " + Format3(id->fromNm) +
                                             " to " + Format3(id->toNm) + " nm");
      } else if (value <= 0.0) {
        return x.Fail(kDataOutOfRange, "the " + std::string(row.name) + " is at least 1 pm");
      }
      break;
    case Row::Store::Milliseconds:
      value = static_cast<double>(std::llround(*v * 1000.0));
      break;
    case Row::Store::Whole:
      // A fraction such as 2.5 is refused, not rounded; the range check has already bounded the
      // value, so the later integer cast is exact.
      if (*v != std::floor(*v))
        return x.Fail(kDataOutOfRange, std::string(row.name) + " are whole numbers");
      break;
    case Row::Store::AsIs:
      break;
  }
  // Changed on a copy, so a refusal by CheckSetup leaves the current settings untouched.
  Settings next = m_settings;
  if (row.real)
    next.*row.real = value;
  else
    next.*row.whole = static_cast<long long>(value);
  if (!CheckSetup(x, next, row)) return false;
  m_settings = next;
  return true;
}

}  // namespace deze::scpi
