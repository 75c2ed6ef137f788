#include "scan_run.h"

#include <set>
#include <utility>

#include "exceptions.h"
#include "records.h"

namespace deze::python {

using client::Failure;
using client::FailureKind;

namespace {

// Every run whose worker may still be going, for EndLiveRuns.
struct LiveRuns {
  std::mutex mu;  // held while a run is ended from the exit hook: its destructor waits
  std::set<ScanRun*> runs;
};
LiveRuns& Live() {
  static LiveRuns* live = new LiveRuns;  // never destroyed, like the types
  return *live;
}

}  // namespace

ScanRun::ScanRun(Unit& unit, Body body) : m_unit(unit), m_link(unit.Link(), unit.StopToken()) {
  unit.RequireOpen();
  {
    std::lock_guard<std::mutex> lock(Live().mu);
    Live().runs.insert(this);
  }
  m_thread = std::thread([this, body = std::move(body)] {
    std::string message;
    const ScanEnd end = body(
        m_link, [this](const ScanPoint& p, const ScanProgress&) { Push(p); }, &message);
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_end = end;
      m_message = std::move(message);
    }
    m_cv.notify_all();
  });
}

ScanRun::~ScanRun() {
  {
    std::lock_guard<std::mutex> lock(Live().mu);
    Live().runs.erase(this);
  }
  CancelAndJoin();
}

std::optional<ScanPoint> ScanRun::Take() {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait_for(lock, kSignalSlice, [this] { return !m_queue.empty() || m_end; });
  if (m_queue.empty()) return std::nullopt;
  const ScanPoint p = m_queue.front();
  m_queue.pop_front();
  m_cv.notify_all();  // room again for the worker
  return p;
}

bool ScanRun::Ended() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_end.has_value() && m_queue.empty();
}

std::deque<ScanPoint> ScanRun::TakeRest() {
  std::lock_guard<std::mutex> lock(m_mu);
  return std::exchange(m_queue, {});
}

void ScanRun::CancelAndJoin() {
  if (!m_thread.joinable()) return;
  CancelAndWait();
  m_thread.join();
}

void ScanRun::CancelAndWait() {
  m_link.Cancel().Cancel();
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_cancelled = true;
  }
  m_cv.notify_all();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_mu);
      if (m_cv.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_end.has_value(); }))
        break;
    }
    m_unit.Link().Session().CancelWait();
  }
}

ScanEnd ScanRun::Finish(const py::list& points) {
  if (m_thread.joinable()) m_thread.join();
  const ScanEnd end = *m_end;
  if (end == ScanEnd::Completed || end == ScanEnd::Stopped) return end;
  const Failure f = end == ScanEnd::Refused ? Failure{FailureKind::None, m_message}
                                            : *m_link.FailureOf(end, m_message);
  try {
    Raise(f, m_unit.Port());
  } catch (py::error_already_set& e) {
    e.value().attr("points") = points;
    throw;
  }
}

void ScanRun::Push(const ScanPoint& p) {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait(lock, [this] { return m_queue.size() < kQueueLimit || m_cancelled; });
  m_queue.push_back(p);
  m_cv.notify_all();
}

void EndLiveRuns() {
  std::lock_guard<std::mutex> lock(Live().mu);
  for (ScanRun* run : Live().runs) run->CancelAndWait();
}

void EndRun(ScanRun& run, py::list& points) {
  WithoutGil([&] { run.CancelAndJoin(); });
  for (const ScanPoint& p : run.TakeRest()) points.append(PointRecord(p));
}

void InterruptRun(ScanRun& run, py::list& points) {
  py::error_already_set pending;
  EndRun(run, points);
  pending.value().attr("points") = points;
  throw pending;
}

}  // namespace deze::python
