// A scan or a monitor run on a worker thread, so that the Python thread can look for
// Ctrl-C between points and call back with the GIL held. The worker hands its points over
// through a bounded queue: while the Python side does not take them, the run waits.
#pragma once

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/scan_link.h"
#include "ops/scan.h"
#include "unit.h"

namespace deze::python {

class ScanRun {
 public:
  using Body = std::function<ScanEnd(client::ScanLink&, const ScanPointSink&, std::string*)>;

  ScanRun(Unit& unit, Body body);
  ~ScanRun();
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  // The next point, waiting at most one slice (call without the GIL). Empty when none
  // came in time or the run has ended (Ended() then).
  std::optional<ScanPoint> Take();
  bool Ended();
  // The points measured but not taken yet: after CancelAndJoin, the last ones of the run.
  std::deque<ScanPoint> TakeRest();

  // Ends the run at once: its waits end, an exchange in progress is cancelled (again until
  // the worker is out of it, as a cancel during the write must not be lost). No GIL.
  void CancelAndJoin();
  // The same without the join: for the exit hook, on another thread than the owner's.
  void CancelAndWait();

  // How it ended, once Ended(): raises for anything but Completed and Stopped, with the
  // points measured before the failure as the exception's `points`.
  ScanEnd Finish(const py::list& points);

  static constexpr std::size_t kQueueLimit = kMonitorKeep;

 private:
  void Push(const ScanPoint& p);

  Unit& m_unit;
  client::ScanLink m_link;
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<ScanPoint> m_queue;
  std::optional<ScanEnd> m_end;
  std::string m_message;
  bool m_cancelled = false;
  std::thread m_thread;  // last: started once the rest exists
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
