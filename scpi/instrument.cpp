// The instrument's command table and line executor, and its SYSTem, wavelength, output,
// power and sweep-state commands. The IEEE 488.2 commands, the requests to the unit, the
// sweep settings and the sweep following have files of their own.
#include "instrument.h"

#include <cmath>

#include "client/request_checks.h"
#include "instrument_detail.h"
#include "wire/answer_decoder.h"

namespace deze::scpi {

using namespace detail;

namespace {

constexpr const char* kScpiVersion = "1999.0";

// Answers carry thousandths (mdBm, m°C) decoded as floats: back to their decimal value.
double Thousandths(float v) { return std::round(static_cast<double>(v) * 1000.0) / 1000.0; }
// The answer's wavelength in metres, to its whole picometres (answers carry picometres).
double AnswerMetres(double nm) { return PmToMetres(std::llround(nm * 1000.0)); }

}  // namespace

const std::vector<Instrument::Command>& Instrument::Table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> rows = {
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
        {HeaderPattern("STATus:OPERation[:EVENt]"), &Instrument::StatOperationEvent, false, true},
        {HeaderPattern("STATus:OPERation:CONDition"), &Instrument::StatOperationCondition, false,
         true},
        {HeaderPattern("STATus:OPERation:ENABle"), &Instrument::StatOperationEnable, true, true},
        {HeaderPattern("STATus:QUEStionable[:EVENt]"), &Instrument::StatQuestionableEvent, false,
         true},
        {HeaderPattern("STATus:QUEStionable:CONDition"), &Instrument::StatQuestionableCondition,
         false, true},
        {HeaderPattern("STATus:QUEStionable:ENABle"), &Instrument::StatQuestionableEnable, true,
         true},
        {HeaderPattern("STATus:PRESet"), &Instrument::StatPreset, true, false},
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
        {HeaderPattern("[SOURce]:WAVelength:SWEep[:STATe]"), &Instrument::SweepState, true, true},
        {HeaderPattern("[SOURce]:WAVelength:SWEep:PROGress"), &Instrument::SweepProgress, false,
         true},
        {HeaderPattern("[SOURce]:POWer:REFerence:SCAN"), &Instrument::PowerReferenceScan, true,
         false},
    };
    // The sweep settings, one command each from their table.
    for (const SweepSettingRow& row : SweepSettingRows())
      rows.push_back({HeaderPattern(row.header), &Instrument::SweepSetting, true, true, &row});
    return rows;
  }();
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
  // The whole line runs against the other connections as one: a read-back on it is its own
  // setting's. Only a wait for the sweep's end lets the others in meanwhile.
  std::unique_lock<std::mutex> unit(m_unitMutex);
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
    Context x{c, m, answers, command->row};
    // *OPC? and *WAI wait for the sweep without holding the unit.
    if (command->handler == &Instrument::Opc && (m.query || m.nodes.front() == "*WAI")) {
      if (!x.NoParams()) break;
      unit.unlock();
      const WaitEnd end = WaitSweepEnd(c);
      unit.lock();
      // A wait given up has no one to answer: the peer went, or the server stops.
      if (m.query && end != WaitEnd::GivenUp) x.Answer(end == WaitEnd::Ended ? "1" : kNotANumber);
      continue;
    }
    const std::size_t answered = answers.size();
    SyncStatus(c);
    (this->*(command->handler))(x);
    if (x.commandError) break;
    // A query that failed answers all the same, so that the answers after it keep their
    // places and a client waiting for a line is not left waiting; its error is queued.
    if (m.query && answers.size() == answered) x.Answer(kNotANumber);
  }
  if (splitError && ok) c.status.Push(*splitError);
  if (answers.empty()) return std::nullopt;
  std::string out;
  for (const std::string& a : answers) out += (out.empty() ? "" : ";") + a;
  return out;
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
  const std::string outside =
      "outside the unit's range " + Format3(id->fromNm) + " to " + Format3(id->toNm) + " nm";
  // Near the range as given, before the conversion to whole picometres (1E300 is refused as
  // itself); then in it to the picometre.
  const double givenPm = *metres * 1e12;
  const auto fromPm = std::llround(id->fromNm * 1000.0), toPm = std::llround(id->toNm * 1000.0);
  if (!(givenPm > static_cast<double>(fromPm) - 1.0 && givenPm < static_cast<double>(toPm) + 1.0))
    return x.Fail(kDataOutOfRange, outside);
  int32_t pm = 0;
  if (const auto refused = client::WavelengthPm(*metres * 1e9, &pm))
    return x.Fail(kDataOutOfRange, refused->Say());
  if (pm < fromPm || pm > toPm) return x.Fail(kDataOutOfRange, outside);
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
  const std::string range =
      "the step is " + std::to_string(kMinStepPm) + " to " + std::to_string(kMaxStepPm) + " pm";
  // Near the range as given, before the conversion to whole picometres; then in it.
  const double givenPm = *metres * 1e12;
  if (!(givenPm > static_cast<double>(kMinStepPm) - 1.0 &&
        givenPm < static_cast<double>(kMaxStepPm) + 1.0))
    return x.Fail(kDataOutOfRange, range);
  const long long pm = RoundPm(*metres);
  if (pm < kMinStepPm || pm > kMaxStepPm) return x.Fail(kDataOutOfRange, range);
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

bool Instrument::PowerReferenceScan(Context& x) {
  if (!x.NoParams()) return false;
  return Exchange(x, BuildSref());
}

}  // namespace deze::scpi
