#include "sweep.h"

#include <algorithm>

#include "exceptions.h"
#include "records.h"

namespace deze::python {

using client::Failure;
using client::FailureKind;
using client::SweepEvent;

Sweep::Sweep(py::object unitObject, Unit& unit, const SweepSetup& f)
    : m_unitObject(std::move(unitObject)),
      m_unit(unit),
      m_follower(unit.Link(), f, client::SweepReportSilence(f)) {
  // Through the Unit's own exchange: Ctrl-C and the GIL as for any request.
  m_unit.Ask(BuildSwst(f));
  m_follower.Started();
}

py::object Sweep::Next(std::optional<Clock::time_point> until) {
  while (!Ended()) {
    Clock::time_point slice = Clock::now() + kSignalSlice;
    if (until) slice = std::min(slice, *until);
    const SweepEvent e = WithoutGil([&] { return m_follower.Next(slice); });
    if (SignalRaised()) {
      m_stopped = true;
      m_unit.Interrupted([this] { m_follower.StopUnit(); });
    }
    // The follower's wait ends at once when the Unit is closed (its stop token).
    m_unit.RequireOpen();
    switch (e.kind) {
      case SweepEvent::Kind::Report:
        // The report that ends the sweep is yielded too: progress reaches its end.
        return ProgressRecord(e.progress.done, e.progress.total, e.progress.elapsedS);
      case SweepEvent::Kind::Pending:
        if (until && Clock::now() >= *until) return py::none();
        continue;
      case SweepEvent::Kind::Interrupted:
        // A stop request of the Unit's token: only close() makes one, and RequireOpen has
        // raised for that above.
        Raise(Failure{FailureKind::Interrupted, "sweep interrupted"}, m_unit.Port());
      case SweepEvent::Kind::Failed:
        GiveUp(e);
    }
  }
  return py::none();
}

py::object Sweep::IterNext() {
  py::object p = Next(std::nullopt);
  if (p.is_none()) throw py::stop_iteration();
  return p;
}

bool Sweep::Wait(std::optional<double> timeoutS) {
  std::optional<Clock::time_point> until;
  if (timeoutS) {
    if (!(*timeoutS >= 0.0)) throw py::value_error("timeout must be 0 or more seconds, or None");
    until = Clock::now() +
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeoutS));
  }
  while (!Ended()) {
    if (Next(until).is_none() && !Ended()) return false;
  }
  return true;
}

void Sweep::Stop() {
  if (Ended()) return;
  m_stopped = true;
  m_unit.StopSweep();  // a request like any other: its failure raises
}

void Sweep::Exit(const py::object& excType) {
  if (Ended() || m_unit.Closed()) return;
  if (!excType.is_none() && PyErr_GivenExceptionMatches(excType.ptr(), PyExc_KeyboardInterrupt)) {
    m_stopped = true;
    m_unit.StopUnit([this] { m_follower.StopUnit(); });
    return;
  }
  Stop();
}

void Sweep::GiveUp(const SweepEvent& e) {
  // A vanished port cannot carry the stop.
  if (e.problem == client::SweepProblem::PortLost) Raise(e.failure, m_unit.Port());
  const Failure f = WithoutGil([&] { return m_follower.StopAfter(e.failure); });
  m_stopped = true;
  Raise(f, m_unit.Port());
}

std::unique_ptr<Sweep> StartSweep(py::object self, client::SweepOptions o, double startNm,
                                  double stopNm, long long cycles) {
  o.startNm = startNm;
  o.stopNm = stopNm;
  o.cycles = cycles;
  SweepSetup f;
  if (const auto refused = client::SweepSetupFor(o, &f)) RaiseRefusal(*refused);
  Unit& unit = self.cast<Unit&>();
  return std::make_unique<Sweep>(std::move(self), unit, f);
}

}  // namespace deze::python
