// Every request to the unit: the SCPI error for a failure, the port's loss told once and
// the port opened afresh by the next command, and what answers tell of the unit's state.
#include "instrument.h"
#include "instrument_detail.h"

namespace deze::scpi {

namespace {

using client::Failure;
using client::FailureKind;

// The SCPI error for a failed request, by the failure's kind.
Error ErrorFor(const Failure& f) {
  switch (f.kind) {
    case FailureKind::UnitError:
      return Error{static_cast<int>(f.status), f.statusText.empty() ? f.reason : f.statusText};
    case FailureKind::Usage:
      return Error{kDataOutOfRange, f.reason};
    case FailureKind::Link:
      if (f.portMissing) return Error{kHardwareMissing, f.reason};
      return Error{kHardwareError, f.reason};
    default:
      return Error{kHardwareError, f.reason};
  }
}

}  // namespace

bool Instrument::Exchange(Context& x, const Bytes& request, DecodedAnswer* answer,
                          client::FailureKind* failure) {
  // A unit that vanished since the last command: this command says so, the next one opens
  // the port again.
  if (!m_link.Lost()) {
    m_lossReported = false;
  } else if (!m_lossReported) {
    m_lossReported = true;
    UnitAnswered(false);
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
    // A switch on or off whose answer was lost or damaged may have been carried out: the
    // laser's state is unknown until the unit tells it again.
    const std::string code = CodeOf(request.data(), request.size());
    if (code == "LSON" || code == "LSOF") m_laserOn.reset();
    // A port that failed (vanished, or could not be opened) is closed now, whether or not
    // the receive thread has seen a loss yet: each next command tries to open it afresh,
    // so the server finds a unit plugged in or restarted later.
    if (r.failure->kind == FailureKind::Link) m_link.Close();
    if (r.failure->kind == FailureKind::Link || r.failure->kind == FailureKind::NoAnswer)
      UnitAnswered(false);
    else if (r.failure->kind == FailureKind::UnitError)
      UnitAnswered(true);
    if (r.failure->link == LinkError::Gone) {
      m_lossReported = true;
      std::lock_guard<std::mutex> lock(m_sweepMutex);
      EndSweepLocked(Error{kHardwareError, r.failure->reason});
    }
    if (failure) *failure = r.failure->kind;
    const Error e = ErrorFor(*r.failure);
    return x.Fail(e.code, e.info);
  }
  UnitAnswered(true);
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
  const bool toldOff =
      a.kind == AnswerKind::LaserOff ||
      ((a.kind == AnswerKind::State || a.kind == AnswerKind::Identity) && !a.laserOn);
  if (toldOff) {
    // The unit stops its sweep when the laser goes off: no end report follows.
    std::lock_guard<std::mutex> lock(m_sweepMutex);
    EndSweepLocked();
  }
  if (answer) *answer = a;
  return true;
}

void Instrument::UnitAnswered(bool answered) {
  if (!answered && !m_unitSilent) ++m_unitSilences;
  m_unitSilent = !answered;
}

const Instrument::Identity* Instrument::UnitIdentity(Context& x) {
  if (!m_link.Session().State().open) m_identity.reset();
  if (!m_identity && !Exchange(x, BuildSnfv())) return nullptr;
  return m_identity ? &*m_identity : nullptr;
}

}  // namespace deze::scpi
