#include "scan.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "exceptions.h"
#include "ops/scan_limits.h"
#include "records.h"

namespace deze::python {

py::list Scan(Unit& unit, const ScanSettings& s, const py::object& onPoint) {
  RequireWithinLimits(CheckScanSettings(s));
  unit.RequireOpen();
  ScanRun run(unit, [s](client::ScanLink& link, const ScanPointSink& sink, std::string* message) {
    const ScanResult r = RunScan(s, link.Exchange(), link.Cancel(), sink);
    *message = r.message;
    return r.end;
  });
  py::list points;
  while (!run.Ended()) {
    const std::optional<ScanPoint> p = WithoutGil([&] { return run.Take(); });
    const py::object record = p ? PointRecord(*p) : py::object();
    if (p) points.append(record);  // kept also when Ctrl-C lands with it
    if (SignalRaised()) InterruptRun(run, points);
    if (!p || onPoint.is_none()) continue;
    try {
      onPoint(record);
#if defined(__GLIBCXX__)
    } catch (abi::__forced_unwind&) {
      // The interpreter is ending this (daemon) thread inside the callback, without the
      // GIL: unwinding would release Python objects without it. Stay here instead, as
      // TakeGilBack does; the process is about to end.
      ParkForGood();
#endif
    } catch (py::error_already_set& e) {
      EndRun(run, points);  // the callback's exception goes on
      // Ctrl-C that landed in the callback is Ctrl-C all the same.
      if (e.matches(PyExc_KeyboardInterrupt)) e.value().attr("points") = points;
      throw;
    }
  }
  run.Finish(points);
  unit.RequireOpen();  // stopped because another thread closed the unit
  return points;
}

Monitor::Monitor(py::object unitObject, Unit& unit, const MonitorSettings& s)
    : m_unitObject(std::move(unitObject)),
      m_run(std::make_unique<ScanRun>(
          unit, [s](client::ScanLink& link, const ScanPointSink& sink, std::string* message) {
            const MonitorResult r = RunMonitor(s, link.Exchange(), link.Cancel(), sink);
            *message = r.message;
            return r.end;
          })) {}

Monitor::~Monitor() {
  if (m_run) WithoutGil([&] { m_run.reset(); });
}

py::object Monitor::Next() {
  if (!m_run) throw py::stop_iteration();
  for (;;) {
    if (m_run->Ended()) {
      const std::unique_ptr<ScanRun> run = std::move(m_run);
      run->Finish(Points());  // raises for a failure, with every point before it
      throw py::stop_iteration();
    }
    const std::optional<ScanPoint> p = WithoutGil([&] { return m_run->Take(); });
    if (p) m_measured.push_back(*p);  // kept also when Ctrl-C lands with it
    if (SignalRaised()) {
      py::error_already_set pending;
      Close();
      pending.value().attr("points") = Points();
      throw pending;
    }
    if (p) return PointRecord(*p);
  }
}

void Monitor::Close() {
  if (!m_run) return;
  std::unique_ptr<ScanRun> run = std::move(m_run);
  WithoutGil([&] { run->CancelAndJoin(); });
  for (const ScanPoint& p : run->TakeRest()) m_measured.push_back(p);
  WithoutGil([&] { run.reset(); });
}

void Monitor::Exit(const py::object& exc) {
  Close();
  if (!exc.is_none() && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) &&
      !py::hasattr(exc, "points"))
    exc.attr("points") = Points();
}

py::list Monitor::Points() const {
  py::list points;
  for (const ScanPoint& p : m_measured) points.append(PointRecord(p));
  return points;
}

std::unique_ptr<Monitor> StartMonitor(py::object self, double intervalS,
                                      std::optional<double> durationS) {
  MonitorSettings s;
  s.intervalS = intervalS;
  s.durationS = durationS.value_or(0.0);
  // 0 is the core's "until stopped"; Python says that with None.
  if (durationS && !(*durationS > 0.0))
    throw py::value_error("duration_s must be above 0, or None to run until stopped");
  RequireWithinLimits(CheckMonitorSettings(s));
  Unit& unit = self.cast<Unit&>();
  unit.RequireOpen();
  return std::make_unique<Monitor>(std::move(self), unit, s);
}

}  // namespace deze::python
