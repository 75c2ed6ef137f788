#include "client/scan_job.h"

namespace deze::client {

ScanJob::ScanJob(UnitLink& link, Body body, std::size_t queueLimit)
    : m_link(link), m_scanLink(link, link.Token()), m_run(queueLimit, [this] {
        m_scanLink.Cancel().Cancel();
        m_link.Session().CancelWait();
      }) {
  m_run.Start([this, body = std::move(body)](const auto& push) {
    ScanJobEnd end;
    end.end = body(
        m_scanLink, [&push](const ScanPoint& p, const ScanProgress&) { push(p); }, &end.message);
    end.failure = m_scanLink.FailureOf(end.end, end.message);
    return end;
  });
}

ScanJob::~ScanJob() { m_run.CancelAndJoin(); }

}  // namespace deze::client
