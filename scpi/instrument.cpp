#include "instrument.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "client/request_checks.h"
#include "ops/sweep.h"
#include "wire/answer_decoder.h"
#include "wire/frame.h"

namespace deze::scpi {

namespace {

using Clock = std::chrono::steady_clock;
using client::Failure;
using client::FailureKind;

constexpr const char* kManufacturer = "Vizuzu";
constexpr const char* kModel = "DEZE-77";
constexpr const char* kScpiVersion = "1999.0";
constexpr long long kMinStepPm = 1;
constexpr long long kMaxStepPm = 65535;
constexpr long long kMaxDwellMs = 65535;
constexpr long long kMaxCycles = 65535;
constexpr auto kFollowSlice = std::chrono::milliseconds(250);
constexpr auto kWaitSlice = std::chrono::milliseconds(200);

// The SCPI error for a failed request.
Error ErrorFor(const Failure& f) {
  switch (f.kind) {
    case FailureKind::UnitError:
      return Error{static_cast<int>(f.status), f.statusText.empty() ? f.reason : f.statusText};
    case FailureKind::Usage:
      return Error{kDataOutOfRange, f.reason};
    case FailureKind::Link:
      if (f.reason.rfind("cannot open the port", 0) == 0) return Error{kHardwareMissing, f.reason};
      return Error{kHardwareError, f.reason};
    default:
      return Error{kHardwareError, f.reason};
  }
}

// A typed length in picometres by the rule every front-end shares (NearestPm); the
// parameter's limits keep it well inside the field, so an unrepresentable value reads as 0.
long long RoundPm(double metres) { return NearestPm(metres * 1e9).value_or(0); }
double PmToMetres(long long pm) { return static_cast<double>(pm) * 1e-12; }
// Answers carry thousandths (mdBm, m°C) decoded as floats: back to their decimal value.
double Thousandths(float v) { return std::round(static_cast<double>(v) * 1000.0) / 1000.0; }
// The answer's wavelength in metres, to its whole picometres (answers carry picometres).
double AnswerMetres(double nm) { return PmToMetres(std::llround(nm * 1000.0)); }

// A character parameter as one of a keyword's forms ("CONTinuous": CONT or CONTINUOUS).
bool IsKeyword(const Parameter& p, std::string_view longForm) {
  if (p.kind != Parameter::Kind::Chars) return false;
  std::string shortForm, upper;
  for (char ch : longForm) {
    if (ch >= 'A' && ch <= 'Z') shortForm += ch;
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return p.text == shortForm || p.text == upper;
}

}  // namespace

struct Instrument::Context {
  Connection& c;
  const ProgramMessage& m;
  std::vector<std::string>& answers;
  bool commandError = false;  // a -1xx error: the rest of the line is not run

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
      if (IsKeyword(p, "MINimum")) return min;
      if (IsKeyword(p, "MAXimum")) return max;
      if (IsKeyword(p, "DEFault")) return def;
      Fail(kDataTypeError, "a number, MIN, MAX or DEF is expected");
      return std::nullopt;
    }
    Error e;
    const auto v = ScaledValue(p, d, &e);
    if (!v) Fail(e.code, e.info);
    return v;
  }
};

struct Instrument::Command {
  HeaderPattern header;
  Handler handler;
  bool settable;
  bool queryable;
};

const std::vector<Instrument::Command>& Instrument::Table() {
  static const std::vector<Command> table = {
      {HeaderPattern("*IDN"), &Instrument::Idn, false, true},
      {HeaderPattern("*RST"), &Instrument::Rst, true, false},
      {HeaderPattern("*CLS"), &Instrument::Cls, true, false},
      {HeaderPattern("*ESE"), &Instrument::Ese, true, true},
      {HeaderPattern("*ESR"), &Instrument::Esr, false, true},
      {HeaderPattern("*SRE"), &Instrument::Sre, true, true},
      {HeaderPattern("*STB"), &Instrument::Stb, false, true},
      {HeaderPattern("*OPC"), &Instrument::Opc, true, true},
      {HeaderPattern("*WAI"), &Instrument::Opc, true, false},
      {HeaderPattern("*TST"), &Instrument::Tst, false, true},
      {HeaderPattern("SYSTem:ERRor[:NEXT]"), &Instrument::SystError, false, true},
      {HeaderPattern("SYSTem:ERRor:COUNt"), &Instrument::SystErrorCount, false, true},
      {HeaderPattern("SYSTem:VERSion"), &Instrument::SystVersion, false, true},
      {HeaderPattern("SYSTem:TEMPerature"), &Instrument::SystTemperature, false, true},
      {HeaderPattern("[SOURce]:WAVelength[:CW]"), &Instrument::Wavelength, true, true},
      {HeaderPattern("[SOURce]:WAVelength:STEP"), &Instrument::WavelengthStep, true, true},
      {HeaderPattern("OUTPut[:STATe]"), &Instrument::Output, true, true},
      {HeaderPattern("MEASure:POWer"), &Instrument::MeasurePower, false, true},
      {HeaderPattern("UNIT:POWer"), &Instrument::PowerUnit, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:MODE"), &Instrument::SweepMode, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:STARt"), &Instrument::SweepStart, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:STOP"), &Instrument::SweepStop, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:STEP"), &Instrument::SweepStep, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:DWELl"), &Instrument::SweepDwell, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:SPEed"), &Instrument::SweepSpeed, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:CYCLes"), &Instrument::SweepCycles, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep[:STATe]"), &Instrument::SweepState, true, true},
      {HeaderPattern("[SOURce]:WAVelength:SWEep:PROGress"), &Instrument::SweepProgress, false,
       true},
      {HeaderPattern("[SOURce]:POWer:REFerence:SCAN"), &Instrument::PowerReferenceScan, true,
       false},
  };
  return table;
}

Instrument::Instrument(const client::PortSpec& port, client::StopToken& stop,
                       std::chrono::milliseconds answerWait)
    : m_link(port, stop, nullptr), m_stop(stop) {
  if (answerWait.count() > 0) m_link.SetAnswerWait(answerWait);
  m_follower = std::thread([this] { FollowReports(); });
}

Instrument::~Instrument() {
  Shutdown();
  m_follower.join();
}

void Instrument::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    m_stopping = true;
  }
  m_sweepCv.notify_all();
}

std::optional<std::string> Instrument::ExecuteLine(std::string_view line, Connection& c) {
  std::vector<std::string> answers;
  std::optional<Error> splitError;
  const std::vector<std::string> messages = SplitMessages(line, &splitError);
  MessageParser parser;
  bool ok = true;
  for (const std::string& text : messages) {
    ProgramMessage m;
    Error e;
    // After a command error the rest of the line is dropped: a mistyped command must not
    // let the commands after it reach the laser.
    if (!parser.Parse(text, &m, &e)) {
      c.status.Push(e);
      ok = false;
      break;
    }
    const Command* command = nullptr;
    for (const Command& candidate : Table()) {
      if (candidate.header.Matches(m.nodes) &&
          (m.query ? candidate.queryable : candidate.settable)) {
        command = &candidate;
        break;
      }
    }
    if (!command) {
      c.status.Push(Error{kUndefinedHeader, ""});
      break;
    }
    Context x{c, m, answers};
    // *OPC? and *WAI wait for the sweep without holding the unit.
    if (command->handler == &Instrument::Opc && (m.query || m.nodes.front() == "*WAI")) {
      if (!x.NoParams()) break;
      if (!WaitSweepEnd(c)) continue;
      if (m.query) x.Answer("1");
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(m_unitMutex);
      (this->*(command->handler))(x);
    }
    if (x.commandError) break;
  }
  if (splitError && ok) c.status.Push(*splitError);
  if (answers.empty()) return std::nullopt;
  std::string out;
  for (const std::string& a : answers) out += (out.empty() ? "" : ";") + a;
  return out;
}

// --- The unit -------------------------------------------------------------------------

bool Instrument::Exchange(Context& x, const Bytes& request, DecodedAnswer* answer) {
  // A unit that vanished since the last command: this command says so, the next one opens
  // the port again.
  if (!m_link.Lost()) {
    m_lossReported = false;
  } else if (!m_lossReported) {
    m_lossReported = true;
    const std::string why = m_link.LostFailure().reason;
    m_link.Close();
    {
      std::lock_guard<std::mutex> lock(m_sweepMutex);
      EndSweepLocked(Error{kHardwareError, why});
    }
    return x.Fail(kHardwareError, why);
  }
  if (!m_link.Session().State().open) {
    // A new opening of the port: what the unit said before may no longer hold.
    m_identity.reset();
    m_laserOn.reset();
  }
  const client::ExchangeResult r = m_link.Exchange(request);
  if (r.failure) {
    // A port that failed (vanished, or could not be opened) is closed now, whether or not
    // the receive thread has seen a loss yet: each next command tries to open it afresh,
    // so the server finds a unit plugged in or restarted later.
    if (r.failure->kind == FailureKind::Link) m_link.Close();
    if (r.failure->link == LinkError::Gone) {
      m_lossReported = true;
      std::lock_guard<std::mutex> lock(m_sweepMutex);
      EndSweepLocked(Error{kHardwareError, r.failure->reason});
    }
    const Error e = ErrorFor(*r.failure);
    return x.Fail(e.code, e.info);
  }
  const DecodedAnswer& a = r.answer;
  switch (a.kind) {
    case AnswerKind::LaserOn:
      m_laserOn = true;
      if (m_identity) {
        m_identity->fromNm = a.rangeFromNm;
        m_identity->toNm = a.rangeToNm;
      }
      break;
    case AnswerKind::LaserOff:
      m_laserOn = false;
      break;
    case AnswerKind::State:
      m_laserOn = a.laserOn;
      break;
    case AnswerKind::Identity:
      m_laserOn = a.laserOn;
      m_identity =
          Identity{a.identity.serialNumber, a.identity.firmwareVersion, a.rangeFromNm, a.rangeToNm};
      break;
    default:
      break;
  }
  if (answer) *answer = a;
  return true;
}

const Instrument::Identity* Instrument::UnitIdentity(Context& x) {
  if (!m_link.Session().State().open) m_identity.reset();
  if (!m_identity && !Exchange(x, BuildSnfv())) return nullptr;
  return m_identity ? &*m_identity : nullptr;
}

// --- IEEE 488.2 -------------------------------------------------------------------------

bool Instrument::Idn(Context& x) {
  if (!x.NoParams()) return false;
  const Identity* id = UnitIdentity(x);
  if (!id) return false;
  auto clean = [](std::string s) {
    for (char& ch : s)
      if (ch == ',' || ch == ';' || static_cast<unsigned char>(ch) < 0x20 ||
          static_cast<unsigned char>(ch) >= 0x7F)
        ch = ' ';
    return s;
  };
  x.Answer(std::string(kManufacturer) + "," + kModel + "," + clean(id->serial) + "," +
           clean(id->firmware));
  return true;
}

bool Instrument::Rst(Context& x) {
  if (!x.NoParams()) return false;
  bool ok = true;
  if (SweepRunning()) ok = StopSweep(x);
  ok = Exchange(x, BuildLsof()) && ok;
  m_settings = Settings{};
  return ok;
}

bool Instrument::Cls(Context& x) {
  if (!x.NoParams()) return false;
  x.c.status.Clear();
  x.c.opcSweep = 0;
  return true;
}

namespace {
// *ESE and *SRE: a register value 0 to 255.
std::optional<uint8_t> RegisterValue(const Parameter& p, Error* e) {
  const auto v = ScaledValue(p, Dimension::None, e);
  if (!v) return std::nullopt;
  const double r = std::round(*v);
  if (r < 0 || r > 255) {
    *e = Error{kDataOutOfRange, "0 to 255"};
    return std::nullopt;
  }
  return static_cast<uint8_t>(r);
}
}  // namespace

bool Instrument::Ese(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(std::to_string(x.c.status.m_ese));
    return true;
  }
  if (!x.OneParam()) return false;
  Error e;
  const auto v = RegisterValue(x.P(), &e);
  if (!v) return x.Fail(e.code, e.info);
  x.c.status.m_ese = *v;
  return true;
}

bool Instrument::Sre(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(std::to_string(x.c.status.m_sre));
    return true;
  }
  if (!x.OneParam()) return false;
  Error e;
  const auto v = RegisterValue(x.P(), &e);
  if (!v) return x.Fail(e.code, e.info);
  x.c.status.m_sre = *v;
  return true;
}

bool Instrument::Esr(Context& x) {
  if (!x.NoParams()) return false;
  if (x.c.opcSweep != 0) {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    if (!m_sweep.running || m_sweep.id != x.c.opcSweep) {
      // A sweep that was lost did not complete: no bit for it.
      if (m_sweep.id != x.c.opcSweep || m_sweep.problem.code == 0)
        x.c.status.SetOperationComplete();
      x.c.opcSweep = 0;
    }
  }
  x.Answer(std::to_string(x.c.status.ReadEsr()));
  return true;
}

bool Instrument::Stb(Context& x) {
  if (!x.NoParams()) return false;
  x.Answer(std::to_string(x.c.status.Stb()));
  return true;
}

bool Instrument::Opc(Context& x) {
  // *OPC: the operation-complete bit now, or when the running sweep ends (seen by *ESR?).
  if (!x.NoParams()) return false;
  std::lock_guard<std::mutex> lock(m_sweepMutex);
  if (m_sweep.running) {
    x.c.opcSweep = m_sweep.id;
  } else {
    x.c.status.SetOperationComplete();
  }
  return true;
}

bool Instrument::Tst(Context& x) {
  if (!x.NoParams()) return false;
  x.Answer(Exchange(x, BuildGtwl()) ? "0" : "1");
  return true;
}

// --- SYSTem ------------------------------------------------------------------------------

bool Instrument::SystError(Context& x) {
  if (!x.NoParams()) return false;
  x.Answer(FormatError(x.c.status.Pop()));
  return true;
}

bool Instrument::SystErrorCount(Context& x) {
  if (!x.NoParams()) return false;
  x.Answer(std::to_string(x.c.status.Count()));
  return true;
}

bool Instrument::SystVersion(Context& x) {
  if (!x.NoParams()) return false;
  x.Answer(kScpiVersion);
  return true;
}

bool Instrument::SystTemperature(Context& x) {
  if (!x.NoParams()) return false;
  DecodedAnswer a;
  if (!Exchange(x, BuildSnfv(), &a)) return false;
  x.Answer(FormatNr3(Thousandths(a.identity.temperatureC)));
  return true;
}

// --- Wavelength --------------------------------------------------------------------------

bool Instrument::Wavelength(Context& x) {
  if (x.m.query) {
    if (x.m.params.size() > 1) return x.Fail(kParameterNotAllowed);
    if (x.m.params.size() == 1) {
      const bool min = IsKeyword(x.P(), "MINimum");
      if (!min && !IsKeyword(x.P(), "MAXimum")) return x.Fail(kDataTypeError, "MIN or MAX");
      const Identity* id = UnitIdentity(x);
      if (!id) return false;
      x.Answer(FormatNr3(PmToMetres(std::llround((min ? id->fromNm : id->toNm) * 1000.0))));
      return true;
    }
    DecodedAnswer a;
    if (!Exchange(x, BuildGtwl(), &a)) return false;
    x.Answer(FormatNr3(AnswerMetres(a.wavelengthNm)));
    return true;
  }
  if (!x.OneParam()) return false;
  if (IsKeyword(x.P(), "UP") || IsKeyword(x.P(), "DOWN")) {
    const auto step = static_cast<int32_t>(m_settings.wlStepPm);
    return Exchange(x, IsKeyword(x.P(), "UP") ? BuildUpwl(step) : BuildDnwl(step));
  }
  const Identity* id = UnitIdentity(x);
  if (!id) return false;
  const double fromM = id->fromNm * 1e-9, toM = id->toNm * 1e-9;
  const auto metres = x.Number(Dimension::Length, fromM, toM, fromM);
  if (!metres) return false;
  int32_t pm = 0;
  if (const auto refused = client::WavelengthPm(*metres * 1e9, &pm))
    return x.Fail(kDataOutOfRange, refused->Say());
  if (pm < std::llround(id->fromNm * 1000.0) || pm > std::llround(id->toNm * 1000.0))
    return x.Fail(kDataOutOfRange, "outside the unit's range " + Format3(id->fromNm) + " to " +
                                       Format3(id->toNm) + " nm");
  return Exchange(x, BuildGowlPm(pm));
}

bool Instrument::WavelengthStep(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(FormatNr3(PmToMetres(m_settings.wlStepPm)));
    return true;
  }
  if (!x.OneParam()) return false;
  const auto metres = x.Number(Dimension::Length, PmToMetres(kMinStepPm), PmToMetres(kMaxStepPm),
                               PmToMetres(Settings{}.wlStepPm));
  if (!metres) return false;
  const long long pm = RoundPm(*metres);
  if (const auto refused = client::StepRefusal(pm)) return x.Fail(kDataOutOfRange, refused->Say());
  if (pm < kMinStepPm) return x.Fail(kDataOutOfRange, "the step is at least 1 pm");
  m_settings.wlStepPm = pm;
  return true;
}

// --- Output and power --------------------------------------------------------------------

bool Instrument::Output(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    if (!m_laserOn || !m_link.Session().State().open) {
      if (!Exchange(x, BuildStat())) return false;
    }
    if (!m_laserOn) return x.Fail(kHardwareError, "the unit did not tell its laser state");
    x.Answer(*m_laserOn ? "1" : "0");
    return true;
  }
  if (!x.OneParam()) return false;
  Error e;
  const auto on = BooleanValue(x.P(), &e);
  if (!on) return x.Fail(e.code, e.info);
  return Exchange(x, *on ? BuildLson() : BuildLsof());
}

bool Instrument::MeasurePower(Context& x) {
  if (!x.NoParams()) return false;
  DecodedAnswer a;
  if (!Exchange(x, BuildLspw(), &a)) return false;
  const double dbm = Thousandths(a.powerDbm);
  x.Answer(FormatNr3(m_settings.powerInWatts ? std::pow(10.0, dbm / 10.0) / 1000.0 : dbm));
  return true;
}

bool Instrument::PowerUnit(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(m_settings.powerInWatts ? "W" : "DBM");
    return true;
  }
  if (!x.OneParam()) return false;
  if (IsKeyword(x.P(), "DBM"))
    m_settings.powerInWatts = false;
  else if (IsKeyword(x.P(), "W"))
    m_settings.powerInWatts = true;
  else
    return x.Fail(kDataTypeError, "DBM or W");
  return true;
}

// --- Sweep set-up --------------------------------------------------------------------------

bool Instrument::CheckSetup(Context& x, const Settings& s, bool stepped) {
  client::SweepOptions o;
  o.stepped = stepped;
  o.startNm = s.startNm;
  o.stopNm = s.stopNm;
  o.speed = s.speed;
  o.stepNm = s.stepNm;
  o.dwellMs = s.dwellMs;
  o.cycles = s.cycles;
  SweepSetup f;
  if (const auto refused = client::SweepSetupFor(o, &f))
    return x.Fail(kDataOutOfRange, refused->Say(""));
  return true;
}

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

namespace {
// START and STOP: a wavelength in the unit's range.
bool RangeCheck(double nm, double fromNm, double toNm, std::string* why) {
  const long long pm = std::llround(nm * 1000.0);
  if (pm < std::llround(fromNm * 1000.0) || pm > std::llround(toNm * 1000.0)) {
    *why = "outside the unit's range " + Format3(fromNm) + " to " + Format3(toNm) + " nm";
    return false;
  }
  return true;
}
}  // namespace

bool Instrument::SweepStart(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(FormatNr3(m_settings.startNm * 1e-9));
    return true;
  }
  if (!x.OneParam()) return false;
  const Identity* id = UnitIdentity(x);
  if (!id) return false;
  const auto m =
      x.Number(Dimension::Length, id->fromNm * 1e-9, id->toNm * 1e-9, Settings{}.startNm * 1e-9);
  if (!m) return false;
  Settings s = m_settings;
  s.startNm = static_cast<double>(RoundPm(*m)) / 1000.0;
  std::string why;
  if (!RangeCheck(s.startNm, id->fromNm, id->toNm, &why)) return x.Fail(kDataOutOfRange, why);
  if (!CheckSetup(x, s, true)) return false;
  m_settings = s;
  return true;
}

bool Instrument::SweepStop(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(FormatNr3(m_settings.stopNm * 1e-9));
    return true;
  }
  if (!x.OneParam()) return false;
  const Identity* id = UnitIdentity(x);
  if (!id) return false;
  const auto m =
      x.Number(Dimension::Length, id->fromNm * 1e-9, id->toNm * 1e-9, Settings{}.stopNm * 1e-9);
  if (!m) return false;
  Settings s = m_settings;
  s.stopNm = static_cast<double>(RoundPm(*m)) / 1000.0;
  std::string why;
  if (!RangeCheck(s.stopNm, id->fromNm, id->toNm, &why)) return x.Fail(kDataOutOfRange, why);
  if (!CheckSetup(x, s, true)) return false;
  m_settings = s;
  return true;
}

bool Instrument::SweepStep(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(FormatNr3(m_settings.stepNm * 1e-9));
    return true;
  }
  if (!x.OneParam()) return false;
  const double maxM = std::max(m_settings.stopNm - m_settings.startNm, 0.001) * 1e-9;
  const auto m = x.Number(Dimension::Length, PmToMetres(1), maxM, Settings{}.stepNm * 1e-9);
  if (!m) return false;
  Settings s = m_settings;
  s.stepNm = static_cast<double>(RoundPm(*m)) / 1000.0;
  if (s.stepNm <= 0.0) return x.Fail(kDataOutOfRange, "the step is at least 1 pm");
  if (!CheckSetup(x, s, true)) return false;
  m_settings = s;
  return true;
}

bool Instrument::SweepDwell(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(FormatNr3(static_cast<double>(m_settings.dwellMs) / 1000.0));
    return true;
  }
  if (!x.OneParam()) return false;
  const auto s = x.Number(Dimension::Time, 0.0, kMaxDwellMs / 1000.0, Settings{}.dwellMs / 1000.0);
  if (!s) return false;
  Settings next = m_settings;
  next.dwellMs = std::llround(*s * 1000.0);
  if (!CheckSetup(x, next, true)) return false;
  m_settings = next;
  return true;
}

bool Instrument::SweepSpeed(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(std::to_string(std::llround(m_settings.speed)));
    return true;
  }
  if (!x.OneParam()) return false;
  const auto [lo, hi] = std::minmax_element(kSweepSpeedTable.begin(), kSweepSpeedTable.end());
  const auto v = x.Number(Dimension::None, *lo, *hi, Settings{}.speed);
  if (!v) return false;
  Settings next = m_settings;
  next.speed = *v;
  if (!CheckSetup(x, next, false)) return false;
  m_settings = next;
  return true;
}

bool Instrument::SweepCycles(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(std::to_string(m_settings.cycles));
    return true;
  }
  if (!x.OneParam()) return false;
  const auto v = x.Number(Dimension::None, 0, kMaxCycles, static_cast<double>(Settings{}.cycles));
  if (!v) return false;
  if (*v != std::floor(*v)) return x.Fail(kDataOutOfRange, "cycles are whole numbers");
  if (*v < 0 || *v > kMaxCycles) return x.Fail(kDataOutOfRange, "cycles must be 0 to 65535");
  Settings next = m_settings;
  next.cycles = static_cast<long long>(*v);
  if (!CheckSetup(x, next, true)) return false;
  m_settings = next;
  return true;
}

// --- Sweep -----------------------------------------------------------------------------------

bool Instrument::SweepState(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(SweepRunning() ? "1" : "0");
    return true;
  }
  if (!x.OneParam()) return false;
  bool start;
  if (IsKeyword(x.P(), "STARt")) {
    start = true;
  } else if (IsKeyword(x.P(), "STOP")) {
    start = false;
  } else {
    Error e;
    const auto on = BooleanValue(x.P(), &e);
    if (!on) return x.Fail(e.code, "START, STOP, 1 or 0");
    start = *on;
  }
  return start ? StartSweep(x) : StopSweep(x);
}

bool Instrument::StartSweep(Context& x) {
  using Mode = Settings::Mode;
  if (m_settings.mode == Mode::Manual) return x.Fail(kSettingsConflict, "the sweep mode is MANual");
  if (SweepRunning()) return x.Fail(kSettingsConflict, "a sweep is running");
  client::SweepOptions o;
  o.stepped = m_settings.mode == Mode::Stepped;
  o.startNm = m_settings.startNm;
  o.stopNm = m_settings.stopNm;
  o.speed = m_settings.speed;
  o.stepNm = m_settings.stepNm;
  o.dwellMs = m_settings.dwellMs;
  o.cycles = m_settings.cycles;
  SweepSetup f;
  if (const auto refused = client::SweepSetupFor(o, &f))
    return x.Fail(kDataOutOfRange, refused->Say(""));
  // Reports can follow the set-up's answer closely: look from right before the request.
  const uint64_t next = m_link.Frames().End();
  if (!Exchange(x, BuildSwst(f))) return false;
  {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    m_sweep.running = true;
    ++m_sweep.id;
    m_sweep.mode = f.mode;
    m_sweep.nextReport = next;
    m_sweep.lastReport = Clock::now();
    m_sweep.silence = client::SweepReportSilence(f);
    m_sweep.percent = 0;
    m_sweep.problem = Error{};
  }
  m_sweepCv.notify_all();
  return true;
}

bool Instrument::StopSweep(Context& x) {
  if (!Exchange(x, BuildSwsp())) return false;
  {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    EndSweepLocked();
  }
  return true;
}

bool Instrument::SweepProgress(Context& x) {
  if (!x.NoParams()) return false;
  std::lock_guard<std::mutex> lock(m_sweepMutex);
  x.Answer(std::to_string(m_sweep.percent));
  return true;
}

bool Instrument::PowerReferenceScan(Context& x) {
  if (!x.NoParams()) return false;
  return Exchange(x, BuildSref());
}

// --- Sweep following -----------------------------------------------------------------------

bool Instrument::SweepRunning() const {
  std::lock_guard<std::mutex> lock(m_sweepMutex);
  return m_sweep.running;
}

void Instrument::EndSweepLocked(Error problem) {
  if (!m_sweep.running) return;
  m_sweep.running = false;
  m_sweep.problem = std::move(problem);
  m_sweepCv.notify_all();
}

bool Instrument::WaitSweepEnd(Connection& c) {
  const auto limit = Clock::now() + kSweepWaitLimit;
  std::unique_lock<std::mutex> lock(m_sweepMutex);
  const uint64_t id = m_sweep.id;
  while (m_sweep.running && m_sweep.id == id) {
    if (m_stopping || m_stop.Requested()) return false;
    if (Clock::now() >= limit) {
      c.status.Push(Error{kHardwareError, "the sweep did not end in time"});
      return false;
    }
    m_sweepCv.wait_for(lock, kWaitSlice);
    if (m_sweep.running && m_sweep.id == id) {
      lock.unlock();
      const bool gone = c.gone();
      lock.lock();
      if (gone) return false;
    }
  }
  if (m_sweep.id == id && m_sweep.problem.code != 0) {
    c.status.Push(m_sweep.problem);  // not followed to its end: no "complete" to report
    return false;
  }
  return true;
}

void Instrument::FollowReports() {
  std::unique_lock<std::mutex> lock(m_sweepMutex);
  for (;;) {
    m_sweepCv.wait(lock, [this] { return m_stopping || m_sweep.running; });
    if (m_stopping) return;
    const uint64_t id = m_sweep.id;
    uint64_t next = m_sweep.nextReport;
    const auto deadline = m_sweep.lastReport + m_sweep.silence;
    const ::deze::SweepMode mode = m_sweep.mode;
    lock.unlock();
    const std::optional<Bytes> frame = m_link.Frames().WaitFor(
        &next, "SWDN", std::min(deadline, Clock::now() + kFollowSlice), false);
    const bool lost = !frame && m_link.Lost();
    lock.lock();
    if (!m_sweep.running || m_sweep.id != id) continue;
    m_sweep.nextReport = next;
    if (!frame) {
      // No report for too long, or the port vanished: the sweep is no longer followed.
      if (lost) {
        EndSweepLocked(Error{kHardwareError, "the port vanished during the sweep"});
      } else if (Clock::now() >= deadline) {
        EndSweepLocked(Error{kHardwareError, "no sweep report for " +
                                                 std::to_string(m_sweep.silence.count()) + " ms"});
      }
      continue;
    }
    m_sweep.lastReport = Clock::now();
    const DecodedAnswer a = DecodeAnswer(*frame);
    if (a.kind == AnswerKind::StatusError) {
      EndSweepLocked(Error{static_cast<int>(a.status),
                           a.statusText.empty()
                               ? "the sweep report has status " + std::to_string(a.status)
                               : a.statusText});
      continue;
    }
    if (a.kind != AnswerKind::SweepReport) continue;  // a damaged report is skipped
    const int percent = SweepPercent(a.done, a.total);
    if (percent >= 0) m_sweep.percent = percent;
    if (SweepReportEnds(mode, a.steppedActivity, a.continuousActivity)) {
      m_sweep.percent = 100;
      EndSweepLocked();
    }
  }
}

}  // namespace deze::scpi
