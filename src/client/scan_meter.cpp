/*
 * Connects a power meter client to a scan run through three hooks: start, ask and read. Each hook
 * passes its result to Replied, which turns it into a MeterReply and sets or clears the kept
 * failure. The hooks hold a pointer to this object and share m_asked.
 */
#include "client/scan_meter.h"

namespace deze::client {

ScanMeterLink::ScanMeterLink(MeterAddress address, MeterOptions options, StopToken* stop)
    : m_meter(std::move(address), std::move(options), stop) {}

MeterReply ScanMeterLink::Replied(const std::optional<MeterError>& e, const MeterValue* v) {
  MeterReply r;
  if (e) {
    m_failure = MeterFailure(m_meter.Address(), *e);
    r.kind = e->kind == MeterErrorKind::Interrupted ? MeterReply::Kind::Stopped
                                                    : MeterReply::Kind::Failed;
    r.reason = m_failure->reason;
    return r;
  }
  m_failure.reset();
  r.kind = v && v->kind == MeterValue::Kind::NoLight ? MeterReply::Kind::NoLight
                                                     : MeterReply::Kind::Level;
  if (v) r.dbm = v->dbm;
  return r;
}

ScanMeter ScanMeterLink::Hooks() {
  ScanMeter m;
  m.start = [this] { return Replied(m_meter.Open(), nullptr); };
  m.ask = [this] {
    m_asked = true;
    return Replied(m_meter.Ask(), nullptr);
  };
  m.read = [this] {
    MeterValue v;
    // After an ask the query is already out, so only its answer is collected.
    const auto e = m_asked ? m_meter.Collect(&v) : m_meter.Read(&v);
    // Cleared on an error too, so each ask is collected at most once.
    m_asked = false;
    return Replied(e, &v);
  };
  return m;
}

ScanMeterNotes ScanMeterLink::Notes(const std::string& reference) const {
  ScanMeterNotes n;
  n.meter = m_meter.Identity();
  n.query = m_meter.Options().query;
  n.unit = MeterUnitName(m_meter.Options().unit);
  n.reference = reference;
  return n;
}

}  // namespace deze::client
