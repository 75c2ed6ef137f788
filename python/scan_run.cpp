#include "scan_run.h"

#include <mutex>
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

ScanRun::ScanRun(Unit& unit, client::ScanJob::Body body)
    : m_unit(unit), m_job(unit.Link(), std::move(body)) {
  std::lock_guard<std::mutex> lock(Live().mu);
  Live().runs.insert(this);
}

ScanRun::~ScanRun() {
  {
    std::lock_guard<std::mutex> lock(Live().mu);
    Live().runs.erase(this);
  }
  m_job.CancelAndJoin();
}

void ScanRun::Finish(const py::list& points) {
  m_job.Join();
  const client::ScanJobEnd end = *m_job.End();
  if (end.end == ScanEnd::Completed || end.end == ScanEnd::Stopped) return;
  // A refusal (laser off, start or stop out of range) is the module's own DezeError.
  // A meter's failure names the meter, not the unit's port.
  const Failure f = end.end == ScanEnd::Refused && !end.outside
                        ? Failure{FailureKind::None, end.message}
                        : *end.failure;
  try {
    Raise(f, end.outside ? std::string() : m_unit.Port());
  } catch (py::error_already_set& e) {
    e.value().attr("points") = points;
    throw;
  }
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
