/*
 * Runs power scans and monitors on a worker and hands their points to Python. Arguments are
 * checked with the GIL held before a ScanRun starts; the calling thread then waits in Take without
 * the GIL, turns points into records and lets signal handlers run between slices. Scan gathers its
 * points in a list before it returns, while Monitor keeps its run from one Next to the next and
 * stores compact points. On an interrupt the run is joined first and its untaken points are
 * collected after that, so that the exception carries them too.
 */
#include "scan.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <cmath>

#include "client/scan_meter.h"
#include "exceptions.h"
#include "ops/scan_csv.h"
#include "ops/scan_limits.h"
#include "records.h"

namespace deze::python {

using client::Failure;
using client::FailureKind;

namespace {

// A reference run: a CSV path, or points with set_nm and meter_dbm (None: no light).
std::vector<ScanPoint> ReferenceFrom(const py::object& ref) {
  std::vector<ScanPoint> out;
  // A str can be iterated as well, so paths are told apart before the loop below could take one
  // for a sequence of points. fspath returns a str as it is and asks a PathLike for its path.
  if (py::isinstance<py::str>(ref) ||
      py::isinstance(ref, py::module_::import("os").attr("PathLike"))) {
    std::string error;
    const std::string path = py::str(py::module_::import("os").attr("fspath")(ref));
    if (!LoadScanCsv(path, &out, &error)) throw py::value_error(error);
    return out;
  }
  for (const py::handle item : ref) {
    ScanPoint p;
    p.index = static_cast<int64_t>(out.size());
    p.setNm = item.attr("set_nm").cast<double>();
    const py::object dbm = item.attr("meter_dbm");
    // None is stored as a reading without light, not as an empty optional, which would say that
    // the point has no meter reading.
    if (dbm.is_none()) {
      p.meter = OpticalLevel{true, 0.0};
    } else {
      p.meter = OpticalLevel{false, dbm.cast<double>()};
    }
    out.push_back(p);
  }
  return out;
}

// A callable meter, called on the scan's thread with the GIL taken for the call.
ScanMeter CallableMeter(py::object callable, std::optional<Failure>* failure) {
  // The shared_ptr lets the meter be copied without touching the callable's Python reference
  // count, which would need the GIL. failure points into the optional that Scan shares with the
  // run's body, so it stays valid as long as that body does.
  auto shared = std::make_shared<py::object>(std::move(callable));
  ScanMeter m;
  m.read = [shared, failure] {
    MeterReply r;
    // Taken outside the try block, so that the returned object and a caught Python exception are
    // released while the GIL is still held.
    py::gil_scoped_acquire gil;
    try {
      const py::object v = (*shared)();
      if (v.is_none()) {
        r.kind = MeterReply::Kind::NoLight;
        return r;
      }
      const double dbm = v.cast<double>();
      // Minus infinity is zero power on the dBm scale, hence no light. Plus infinity and NaN match
      // neither branch and end as a failure that quotes the returned value.
      if (std::isinf(dbm) && dbm < 0) {
        r.kind = MeterReply::Kind::NoLight;
      } else if (std::isfinite(dbm)) {
        r.kind = MeterReply::Kind::Level;
        r.dbm = dbm;
      } else {
        r.reason = "the meter function returned " + std::string(py::str(v));
      }
    } catch (py::error_already_set& e) {
      r.reason = std::string("the meter function raised ") + e.what();
    } catch (const py::cast_error&) {
      r.reason = "the meter function returned something that is not a number in dBm";
    }
    if (r.kind == MeterReply::Kind::Failed) *failure = Failure{FailureKind::None, r.reason};
    return r;
  };
  return m;
}

}  // namespace

py::list Scan(Unit& unit, const ScanSettings& s, const py::object& onPoint,
              const MeterChoice& choice) {
  RequireWithinLimits(CheckScanSettings(s));
  auto reference = std::make_shared<std::vector<ScanPoint>>();
  const bool withReference = !choice.reference.is_none();
  if (withReference) {
    if (choice.meter.is_none()) throw py::value_error("a reference needs a meter");
    *reference = ReferenceFrom(choice.reference);
  }
  // An addressed meter is opened on the run's thread, with the run's stop: Ctrl-C ends a
  // wait for its answer at once.
  std::optional<std::pair<client::MeterAddress, client::MeterOptions>> addressed;
  auto callableFailure = std::make_shared<std::optional<Failure>>();
  ScanMeter callable;
  if (py::isinstance<py::str>(choice.meter)) {
    client::MeterAddress address;
    client::MeterOptions options;
    std::string error;
    if (!client::ParseMeterAddress(choice.meter.cast<std::string>(), &address, &error))
      throw py::value_error(error);
    if (!client::ParseMeterUnit(choice.unit, &options.unit))
      throw py::value_error("meter_unit is 'dBm' or 'W'");
    if (choice.query.empty() || choice.query.find_first_of("\r\n") != std::string::npos)
      throw py::value_error("meter_query is one line");
    options.query = choice.query;
    addressed.emplace(std::move(address), std::move(options));
  } else if (!choice.meter.is_none()) {
    if (!PyCallable_Check(choice.meter.ptr()))
      throw py::type_error("meter is an address ('tcp://HOST:PORT', '/dev/usbtmcN') or a callable");
    callable = CallableMeter(choice.meter, callableFailure.get());
  }
  // Checked after the arguments, because reading them can run Python code, during which another
  // thread may close the unit; ScanRun starts its worker at once and needs it open.
  unit.RequireOpen();
  // Captured by value, because the body runs on another thread than this frame. The shared
  // pointers keep the reference points and the failure slot alive for it: ctx.reference and the
  // callable meter hold only raw pointers to them.
  ScanRun run(unit, [s, addressed, callable, callableFailure, reference, withReference](
                        client::ScanLink& link, const ScanPointSink& sink, std::string* message) {
    std::optional<client::ScanMeterLink> meterLink;
    ScanContext ctx;
    if (addressed) {
      meterLink.emplace(addressed->first, addressed->second, &link.RunStop());
      ctx.meter = meterLink->Hooks();
    } else {
      ctx.meter = callable;
    }
    if (withReference) ctx.reference = reference.get();
    const ScanResult r = RunScan(s, link.Exchange(), link.Cancel(), sink, ctx);
    // The meter's own failure is handed to the link besides RunScan's message. At most one of the
    // two sources applies, since a meter is either addressed or callable.
    if (r.meterFailed && meterLink && meterLink->LastFailure())
      link.KeepFailure(*meterLink->LastFailure());
    if (r.meterFailed && *callableFailure) link.KeepFailure(**callableFailure);
    *message = r.message;
    return r.end;
  });
  py::list points;
  while (!run.Ended()) {
    const std::optional<ScanPoint> p = WithoutGil([&] { return run.Take(); });
    // Without a point the record is a null handle; the `continue` below keeps it from reaching the
    // callback.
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
      // e has already taken the exception out of the interpreter, so EndRun can build the last
      // records without an error pending.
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

// The run goes first, while m_unitObject still keeps the Unit and its link alive for the worker.
// The join happens without the GIL, so that other Python threads go on meanwhile.
Monitor::~Monitor() {
  if (m_run) WithoutGil([&] { m_run.reset(); });
}

py::object Monitor::Next() {
  if (!m_run) throw py::stop_iteration();
  for (;;) {
    if (m_run->Ended()) {
      // Moved out before Finish can raise, which makes the end final: the next call finds m_run
      // null and raises StopIteration, not the same failure again.
      const std::unique_ptr<ScanRun> run = std::move(m_run);
      run->Finish(Points());  // raises for a failure, with every point before it
      throw py::stop_iteration();
    }
    const std::optional<ScanPoint> p = WithoutGil([&] { return m_run->Take(); });
    if (p) m_measured.push_back(*p);  // kept also when Ctrl-C lands with it
    if (SignalRaised()) {
      // Takes the handler's exception out of the interpreter, since Close and Points must not run
      // with an error pending. Close comes first, so that Points includes what the worker measured
      // last.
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
  // With m_run emptied here, a second Close does nothing and Next raises StopIteration.
  std::unique_ptr<ScanRun> run = std::move(m_run);
  WithoutGil([&] { run->CancelAndJoin(); });
  // Only after the join: no point can arrive any more, so none is left behind.
  for (const ScanPoint& p : run->TakeRest()) m_measured.push_back(p);
  // The destructor takes the lock on the live runs, which the exit hook holds while it waits for
  // workers, so the GIL is let go here too.
  WithoutGil([&] { run.reset(); });
}

void Monitor::Exit(const py::object& exc) {
  Close();
  // An exception that already has points, such as one from Next, keeps them.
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
  // None becomes 0.0 here, so an explicit 0 has to be refused below or it would run without end.
  // The negated comparison there refuses NaN as well.
  s.durationS = durationS.value_or(0.0);
  // 0 is the core's "until stopped"; Python says that with None.
  if (durationS && !(*durationS > 0.0))
    throw py::value_error("duration_s must be above 0, or None to run until stopped");
  RequireWithinLimits(CheckMonitorSettings(s));
  Unit& unit = self.cast<Unit&>();
  unit.RequireOpen();
  // unit stays valid when self is moved: it refers to the C++ object inside the Python one, which
  // the Monitor now holds.
  return std::make_unique<Monitor>(std::move(self), unit, s);
}

}  // namespace deze::python
