// deze.Sweep: a sweep the unit runs, followed through its reports by the client library's
// follower, a slice at a time so that Ctrl-C is seen.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "client/request_checks.h"
#include "client/sweep_follower.h"
#include "unit.h"

namespace deze::python {

class Sweep {
 public:
  // Sends the set-up; raises when the unit refuses it.
  Sweep(py::object unitObject, Unit& unit, const SweepSetup& f);

  bool Ended() const { return m_stopped || m_follower.Ended(); }
  bool Stopped() const { return m_stopped; }
  int Reports() const { return m_follower.Reports(); }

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
  // The follower gave up: the unit is told to stop (unless the port vanished), and the
  // failure is raised.
  [[noreturn]] void GiveUp(const client::SweepEvent& e);

  py::object m_unitObject;  // keeps the Unit alive while the sweep is followed
  Unit& m_unit;
  client::SweepFollower m_follower;
  bool m_stopped = false;
};

// A sweep of these options, the start, stop and cycles given here. Wavelengths go to the
// nearest picometre (SweepSetupFor), as for set_wavelength.
std::unique_ptr<Sweep> StartSweep(py::object self, client::SweepOptions o, double startNm,
                                  double stopNm, long long cycles);

}  // namespace deze::python
