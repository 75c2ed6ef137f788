// What the instrument's command files share: a command's context (its connection, its
// parameters, where answers and errors go), the command table's row, and the conversions
// between SCPI's base units and the unit's.
#pragma once

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/request_checks.h"
#include "instrument.h"
#include "wire/frame.h"

namespace deze::scpi {

namespace detail {

using Clock = std::chrono::steady_clock;

constexpr long long kMinStepPm = 1;
constexpr long long kMaxStepPm = 65535;

// A typed length in picometres by the rule every front-end shares (NearestPm); the
// parameter's limits keep it well inside the field, so an unrepresentable value reads as 0.
inline long long RoundPm(double metres) { return NearestPm(metres * 1e9).value_or(0); }
inline double PmToMetres(long long pm) { return static_cast<double>(pm) * 1e-12; }

// A character parameter as one of a keyword's forms ("CONTinuous": CONT or CONTINUOUS).
inline bool IsKeyword(const Parameter& p, std::string_view longForm) {
  if (p.kind != Parameter::Kind::Chars) return false;
  std::string shortForm, upper;
  for (char ch : longForm) {
    if (ch >= 'A' && ch <= 'Z') shortForm += ch;
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return p.text == shortForm || p.text == upper;
}

// The sweep options of these settings, checked as a sweep of the given mode would be.
inline client::SweepOptions Options(const Settings& s, bool stepped) {
  client::SweepOptions o;
  o.stepped = stepped;
  o.startNm = s.startNm;
  o.stopNm = s.stopNm;
  o.speed = s.speed;
  o.stepNm = s.stepNm;
  o.dwellMs = s.dwellMs;
  o.cycles = s.cycles;
  return o;
}

}  // namespace detail

struct Instrument::Context {
  Connection& c;
  const ProgramMessage& m;
  std::vector<std::string>& answers;
  const SweepSettingRow* row;  // the sweep setting a table row command is about, or null
  bool commandError = false;   // a -1xx error: the rest of the line is not run

  bool Fail(int code, std::string info = "") {
    if (code <= -100 && code > -200) commandError = true;
    c.status.Push(Error{code, std::move(info)});
    return false;
  }
  void Answer(std::string a) { answers.push_back(std::move(a)); }

  // Parameter counts: a query with at most `maxQueryParams`, a setting with exactly one.
  bool NoParams() { return m.params.empty() || Fail(kParameterNotAllowed); }
  bool OneParam() {
    if (m.params.empty()) return Fail(kMissingParameter);
    if (m.params.size() > 1) return Fail(kParameterNotAllowed);
    return true;
  }
  const Parameter& P() const { return m.params.front(); }

  // A number in the base unit, or MIN/MAX/DEF.
  std::optional<double> Number(Dimension d, double min, double max, double def) {
    const Parameter& p = P();
    if (p.kind == Parameter::Kind::Chars) {
      if (detail::IsKeyword(p, "MINimum")) return min;
      if (detail::IsKeyword(p, "MAXimum")) return max;
      if (detail::IsKeyword(p, "DEFault")) return def;
      Fail(kDataTypeError, "a number, MIN, MAX or DEF is expected");
      return std::nullopt;
    }
    Error e;
    const auto v = ScaledValue(p, d, &e);
    if (!v) Fail(e.code, e.info);
    return v;
  }
};

// One sweep setting. A length is kept in nm and a time in ms, SCPI's base units being the
// metre and the second; a plain number is kept as it is.
struct Instrument::SweepSettingRow {
  enum class Limits {
    UnitRange,  // the unit's wavelength range (from its identity)
    UpToSpan,   // 1 pm to the sweep's span
    Fixed,      // min to max
  };
  enum class Store {
    Picometres,    // a length, to the nearest picometre
    Milliseconds,  // a time, to the nearest millisecond
    Whole,         // a count: whole numbers within min to max
    AsIs,
  };
  const char* header;
  const char* name;  // for messages
  Dimension dimension;
  double scale;  // base units per kept unit: 1e-9 (nm), 1e-3 (ms), 1
  Limits limits;
  double min, max;  // Fixed: in base units
  Store store;
  bool stepped;                // checked as a stepped sweep's set-up (else a continuous one's)
  double Settings::*real;      // the field when it is a double
  long long Settings::*whole;  // the field when it is a whole number
  deze::SweepSetting setting;  // the set-up's refusals that are this setting's own
};

struct Instrument::Command {
  HeaderPattern header;
  Handler handler;
  bool settable;
  bool queryable;
  const SweepSettingRow* row = nullptr;
};

}  // namespace deze::scpi
