// The IEEE 488.2 common commands (identity, reset, status registers, operation complete,
// self-test) and the STATus subsystem's OPERation and QUEStionable registers.
#include <cmath>

#include "instrument.h"
#include "instrument_detail.h"

namespace deze::scpi {

namespace {

constexpr const char* kManufacturer = "Vizuzu";
constexpr const char* kModel = "DEZE-77";

}  // namespace

bool Instrument::Idn(Context& x) {
  if (!x.NoParams()) return false;
  const Identity* id = UnitIdentity(x);
  if (!id) {
    // The unit did not tell who it is: fields a driver can split, with no serial or version.
    x.Answer(std::string(kManufacturer) + "," + kModel + ",0,0");
    return false;
  }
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
// A register value 0 to `max`: 255 for *ESE and *SRE, 65535 for a STATus enable mask.
std::optional<unsigned> RegisterValue(const Parameter& p, unsigned max, Error* e) {
  const auto v = ScaledValue(p, Dimension::None, e);
  if (!v) return std::nullopt;
  const double r = std::round(*v);
  if (r < 0 || r > max) {
    *e = Error{kDataOutOfRange, "0 to " + std::to_string(max)};
    return std::nullopt;
  }
  return static_cast<unsigned>(r);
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
  const auto v = RegisterValue(x.P(), 255, &e);
  if (!v) return x.Fail(e.code, e.info);
  x.c.status.m_ese = static_cast<uint8_t>(*v);
  return true;
}

bool Instrument::Sre(Context& x) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(std::to_string(x.c.status.Sre()));
    return true;
  }
  if (!x.OneParam()) return false;
  Error e;
  const auto v = RegisterValue(x.P(), 255, &e);
  if (!v) return x.Fail(e.code, e.info);
  x.c.status.SetSre(static_cast<uint8_t>(*v));
  return true;
}

bool Instrument::Esr(Context& x) {
  if (!x.NoParams()) return false;
  x.Answer(std::to_string(x.c.status.ReadEsr()));
  return true;
}

bool Instrument::Stb(Context& x) {
  if (!x.NoParams()) return false;
  // Answers of this line's earlier queries wait in the output: message available.
  x.Answer(std::to_string(x.c.status.Stb(!x.answers.empty())));
  return true;
}

bool Instrument::Opc(Context& x) {
  // *OPC: the operation-complete bit now, or when the running sweep ends.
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

void Instrument::SyncStatus(Connection& c) {
  if (m_link.Lost()) UnitAnswered(false);  // the receive thread saw the port go
  uint16_t operation = 0, operationRose = 0;
  {
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    if (c.opcSweep != 0 && (!m_sweep.running || m_sweep.id != c.opcSweep)) {
      // A sweep that was lost did not complete: no bit for it.
      if (m_sweep.id != c.opcSweep || m_sweep.problem.code == 0) c.status.SetOperationComplete();
      c.opcSweep = 0;
    }
    if (m_sweep.running) operation |= StatusModel::kSweeping;
    if (c.statusSeen && m_sweep.id != c.seenSweeps) operationRose |= StatusModel::kSweeping;
    c.seenSweeps = m_sweep.id;
  }
  const uint16_t questionable = m_unitSilent ? StatusModel::kUnitSilent : 0;
  const uint16_t questionableRose =
      c.statusSeen && m_unitSilences != c.seenSilences ? StatusModel::kUnitSilent : 0;
  c.seenSilences = m_unitSilences;
  if (!c.statusSeen) {
    // A new connection starts from the present conditions, with no events.
    c.status.m_operation.condition = operation;
    c.status.m_questionable.condition = questionable;
    c.statusSeen = true;
    return;
  }
  c.status.m_operation.Update(operation, operationRose);
  c.status.m_questionable.Update(questionable, questionableRose);
}

bool Instrument::StatusEvent(Context& x, StatusModel::Register& r) {
  if (!x.NoParams()) return false;
  x.Answer(std::to_string(r.ReadEvent()));
  return true;
}

bool Instrument::StatusCondition(Context& x, const StatusModel::Register& r) {
  if (!x.NoParams()) return false;
  x.Answer(std::to_string(r.condition));
  return true;
}

bool Instrument::StatusEnable(Context& x, StatusModel::Register& r) {
  if (x.m.query) {
    if (!x.NoParams()) return false;
    x.Answer(std::to_string(r.enable));
    return true;
  }
  if (!x.OneParam()) return false;
  Error e;
  const auto v = RegisterValue(x.P(), 65535, &e);
  if (!v) return x.Fail(e.code, e.info);
  r.enable = static_cast<uint16_t>(*v & 0x7FFF);  // bit 15 is never used
  return true;
}

bool Instrument::StatOperationEvent(Context& x) { return StatusEvent(x, x.c.status.m_operation); }
bool Instrument::StatOperationCondition(Context& x) {
  return StatusCondition(x, x.c.status.m_operation);
}
bool Instrument::StatOperationEnable(Context& x) { return StatusEnable(x, x.c.status.m_operation); }
bool Instrument::StatQuestionableEvent(Context& x) {
  return StatusEvent(x, x.c.status.m_questionable);
}
bool Instrument::StatQuestionableCondition(Context& x) {
  return StatusCondition(x, x.c.status.m_questionable);
}
bool Instrument::StatQuestionableEnable(Context& x) {
  return StatusEnable(x, x.c.status.m_questionable);
}

bool Instrument::StatPreset(Context& x) {
  if (!x.NoParams()) return false;
  x.c.status.Preset();
  return true;
}

}  // namespace deze::scpi
