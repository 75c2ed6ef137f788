// The IEEE 488.2 common commands: identity, reset, status registers, operation complete,
// self-test.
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

}  // namespace deze::scpi
