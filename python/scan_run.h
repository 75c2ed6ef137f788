// A scan or monitor job (the client library's ScanJob, on a thread of its own) as the
// Python side drives it: points taken a slice at a time, so that the Python thread can look
// for Ctrl-C between them and call back with the GIL held; the failure that ended it raised
// with the points measured before it; every job still going ended at the interpreter's exit.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <optional>

#include "client/scan_job.h"
#include "ops/scan.h"
#include "unit.h"

namespace deze::python {

class ScanRun {
 public:
  // Starts the body at once; the Unit must be open.
  ScanRun(Unit& unit, client::ScanJob::Body body);
  ~ScanRun();  // cancels and joins: call without the GIL
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  // The next point, waiting at most one slice (call without the GIL). Empty when none
  // came in time or the run has ended (Ended() then).
  std::optional<ScanPoint> Take() { return m_job.Take(Clock::now() + kSignalSlice); }
  bool Ended() const { return m_job.Ended(); }
  // The points measured but not taken yet: after CancelAndJoin, the last ones of the run.
  std::deque<ScanPoint> TakeRest() { return m_job.TakeRest(); }
  // Ends the run at once and waits for it. No GIL.
  void CancelAndJoin() { m_job.CancelAndJoin(); }
  // The same without the join: for the exit hook, on another thread than the owner's.
  void CancelAndWait() { m_job.CancelAndWait(); }

  // Once Ended(): raises for anything but Completed and Stopped, with the points measured
  // before the failure as the exception's `points`.
  void Finish(const py::list& points);

 private:
  Unit& m_unit;
  client::ScanJob m_job;
};

// Ends every run still going: the interpreter is exiting, and no worker may be left
// talking to the unit while the process takes its statics down under it. No GIL.
void EndLiveRuns();

// Ends the run at once and appends the points it measured that were not handed out yet.
void EndRun(ScanRun& run, py::list& points);

// Ctrl-C landed (the exception is set): the run is cancelled and KeyboardInterrupt goes on,
// carrying every point measured before it. The port stays open.
[[noreturn]] void InterruptRun(ScanRun& run, py::list& points);

}  // namespace deze::python
