#include "sweep.h"

#include <cstdio>
#include <string>

#include "exceptions.h"
#include "records.h"

namespace deze::python {

using client::ExchangeResult;
using client::Failure;
using client::FailureKind;
using client::UnitLink;

namespace {

std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

Sweep::Sweep(py::object unitObject, Unit& unit, const SweepSetup& f)
    : m_unitObject(std::move(unitObject)),
      m_unit(unit),
      m_mode(f.mode),
      m_silence(client::SweepReportSilence(f)) {
  std::tie(m_next, m_t0) = unit.StartSweep(f);
  m_lastReport = m_t0;
}

py::object Sweep::Next(std::optional<Clock::time_point> until) {
  while (!m_ended) {
    const Clock::time_point silentAt = m_lastReport + m_silence;
    Clock::time_point slice = std::min(silentAt, Clock::now() + kSignalSlice);
    if (until) slice = std::min(slice, *until);
    const std::optional<Bytes> frame =
        WithoutGil([&] { return m_unit.Link().Frames().WaitFor(&m_next, "SWDN", slice); });
    if (SignalRaised()) {
      m_ended = m_stopped = true;
      m_unit.Interrupted([this] { SendStop(); }, false);
    }
    m_unit.RequireOpen();
    const Clock::time_point now = Clock::now();
    if (!frame) {
      if (m_unit.Link().Lost()) Raise(m_unit.Link().LostFailure(), m_unit.Port());
      if (until && now >= *until) return py::none();
      if (now < silentAt) continue;
      const std::string what =
          m_corrupt ? m_corrupt->reason : "no sweep report for " + Seconds(m_silence);
      GiveUp({m_corrupt ? m_corrupt->kind : FailureKind::NoAnswer, what});
    }
    const DecodedAnswer a = DecodeAnswer(*frame);
    m_lastReport = now;
    if (a.kind == AnswerKind::StatusError) GiveUp(*UnitLink::AnswerFailure(a));
    if (a.kind != AnswerKind::SweepReport) {
      // A damaged report is skipped, as the window skips it; it is the error only if
      // nothing good follows.
      m_corrupt = UnitLink::AnswerFailure(a).value_or(
          Failure{FailureKind::Framing, "a sweep report was unreadable"});
      continue;
    }
    m_corrupt.reset();
    ++m_reports;
    // The report that ends the sweep is yielded too: progress reaches its end.
    if (SweepReportEnds(m_mode, a.steppedActivity, a.continuousActivity)) m_ended = true;
    return ProgressRecord(a.done, a.total, now - m_t0);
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
  while (!m_ended) {
    if (Next(until).is_none() && !m_ended) return false;
  }
  return true;
}

void Sweep::Stop() {
  if (m_ended) return;
  m_ended = m_stopped = true;
  m_unit.StopSweep();
}

void Sweep::Exit(const py::object& excType) {
  if (m_ended || m_unit.Closed()) return;
  if (!excType.is_none() && PyErr_GivenExceptionMatches(excType.ptr(), PyExc_KeyboardInterrupt)) {
    m_ended = m_stopped = true;
    m_unit.StopUnit([this] { SendStop(); });
    return;
  }
  Stop();
}

void Sweep::SendStop() { m_unit.Link().Exchange(BuildSwsp(), false); }

void Sweep::GiveUp(Failure f) {
  m_ended = true;
  const ExchangeResult stopped = m_unit.Exchange(BuildSwsp());
  m_stopped = !stopped.failure;
  f.reason += stopped.failure ? "; stopping the sweep failed too" : "; sweep stopped";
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
