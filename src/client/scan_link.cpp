#include "client/scan_link.h"

namespace deze::client {

ScanLink::ScanLink(UnitLink& link, StopToken& stop)
    : m_link(link),
      // The link's own subscription ends an exchange in progress (its CancelWait); this
      // one ends the run's waits between exchanges.
      m_onStop(stop.OnStop([this] { Stop(); })) {}

void ScanLink::Stop() {
  m_cancel.Cancel();
  m_runStop.Request();
}

ScanExchange ScanLink::Exchange() {
  return [this](const Bytes& request) {
    ExchangeResult x = m_link.Exchange(request, true);
    ScanReply r;
    if (!x.failure) {
      m_failure.reset();
      r.kind = ScanReply::Kind::Answered;
      r.answer = std::move(x.answer);
      return r;
    }
    m_failure = x.failure;
    r.answer = std::move(x.answer);
    r.reason = x.failure->reason;
    switch (x.failure->kind) {
      case FailureKind::UnitError:
        r.kind = ScanReply::Kind::UnitError;
        break;
      case FailureKind::Interrupted:
        r.kind = ScanReply::Kind::Stopped;
        break;
      default:
        r.kind = ScanReply::Kind::LinkError;
    }
    return r;
  };
}

std::optional<Failure> ScanLink::FailureOf(ScanEnd end, const std::string& message) const {
  switch (end) {
    case ScanEnd::Completed:
      return std::nullopt;
    case ScanEnd::Stopped:
      return Failure{FailureKind::Interrupted, message.empty() ? "interrupted" : message};
    case ScanEnd::Refused:
      if (m_outside) return m_outside;
      // The front-ends check the settings first: what is refused here is the unit's state
      // (laser off, a sweep running, a range that does not hold the scan).
      return Failure{FailureKind::UnitError, message};
    case ScanEnd::UnitError:
    case ScanEnd::LinkError:
      if (m_failure) return m_failure;
      return Failure{end == ScanEnd::UnitError ? FailureKind::UnitError : FailureKind::Framing,
                     message};
    case ScanEnd::MeterError:
      if (m_outside) return m_outside;
      return Failure{FailureKind::Link, message};
  }
  return std::nullopt;
}

}  // namespace deze::client
