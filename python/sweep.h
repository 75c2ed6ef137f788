// deze.Sweep: a sweep the unit runs, followed through its reports.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <memory>
#include <optional>

#include "client/request_checks.h"
#include "client/unit_link.h"
#include "unit.h"

namespace deze::python {

class Sweep {
 public:
  Sweep(py::object unitObject, Unit& unit, const SweepSetup& f);

  bool Ended() const { return m_ended; }
  bool Stopped() const { return m_stopped; }
  int Reports() const { return m_reports; }

  // The next progress report; None at the end; with a deadline, also None when it passes
  // first (the sweep runs on).
  py::object Next(std::optional<Clock::time_point> until);
  py::object IterNext();
  bool Wait(std::optional<double> timeoutS);
  void Stop();
  // Leaving a `with` block: a sweep still running is stopped. After Ctrl-C the stop is
  // sent as when Ctrl-C comes during a wait on the unit (its answer awaited but not
  // judged); the port stays open.
  void Exit(const py::object& excType);

 private:
  // SWSP, its answer awaited but not judged: for Ctrl-C, without the GIL.
  void SendStop();
  // The sweep went wrong: the unit is told to stop, and the failure is raised.
  [[noreturn]] void GiveUp(client::Failure f);

  py::object m_unitObject;  // keeps the Unit alive while the sweep is followed
  Unit& m_unit;
  SweepMode m_mode;
  std::chrono::milliseconds m_silence;
  uint64_t m_next = 0;
  Clock::time_point m_t0, m_lastReport;
  std::optional<client::Failure> m_corrupt;  // why the last report was skipped
  int m_reports = 0;
  bool m_ended = false;
  bool m_stopped = false;
};

// A sweep of these options, the start, stop and cycles given here. Wavelengths go to the
// nearest picometre (SweepSetupFor), as for set_wavelength.
std::unique_ptr<Sweep> StartSweep(py::object self, client::SweepOptions o, double startNm,
                                  double stopNm, long long cycles);

}  // namespace deze::python
