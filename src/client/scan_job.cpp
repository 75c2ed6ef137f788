#include "client/scan_job.h"

#include <thread>

namespace deze::client {

ScanJob::ScanJob(UnitLink& link, Body body, std::size_t queueLimit)
    : m_link(link), m_scanLink(link, link.Token()), m_run(queueLimit, [this] {
        m_scanLink.Stop();
        // Only the run's own exchange: other threads may share the link (a monitor, a
        // client's request), and theirs must go on.
        std::thread::id runner;
        {
          std::lock_guard<std::mutex> lock(m_runnerMutex);
          runner = m_runner;
        }
        if (runner != std::thread::id()) m_link.Session().CancelWaitOf(runner);
      }) {
  m_run.Start([this, body = std::move(body)](const auto& push) {
    {
      std::lock_guard<std::mutex> lock(m_runnerMutex);
      m_runner = std::this_thread::get_id();
    }
    ScanJobEnd end;
    end.end = body(
        m_scanLink, [&push](const ScanPoint& p, const ScanProgress&) { push(p); }, &end.message);
    end.failure = m_scanLink.FailureOf(end.end, end.message);
    end.outside = m_scanLink.KeptFailure();
    return end;
  });
}

ScanJob::~ScanJob() { m_run.CancelAndJoin(); }

}  // namespace deze::client
