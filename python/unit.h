// One unit on one port, as deze.Unit: the requests, each awaited without the GIL, their
// answers rounded as the window shows them, and their failures raised.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/stop_token.h"
#include "client/unit_link.h"
#include "gil_and_signals.h"

namespace deze::python {

namespace py = pybind11;

class Unit {
 public:
  Unit(const std::string& port, int baud, double timeoutS);

  const std::string& Port() const { return m_port; }
  int Baud() const { return m_baud; }
  double TimeoutS() const { return static_cast<double>(m_link->AnswerWait().count()) / 1000.0; }
  bool Closed() const { return m_closed.load(); }

  void Close();

  // Sends a request and returns its good answer, or raises.
  DecodedAnswer Ask(const Bytes& request);

  // The exchange without raising: the GIL is released for the wait. On the main thread,
  // Ctrl-C cancels the wait (InterruptRelay) and its KeyboardInterrupt is raised here once
  // the request has ended. The port stays open.
  client::ExchangeResult Exchange(const Bytes& request);

  void RequireOpen() const;

  py::object Info();
  py::object State();
  double Wavelength();
  double SetWavelength(double nm);
  double Step(bool up, long long pm);
  double Power();
  void LaserOn();
  void LaserOff();
  bool OutputEnabled();
  void SetOutputEnabled(bool on);
  void ReferenceScan();
  void StopSweep();
  py::object Raw(const std::string& codeArg, const py::bytes& payloadArg);

  // Ctrl-C: the unit is stopped as dezectl stops it (stopUnit runs without the GIL).
  void StopUnit(const std::function<void()>& stopUnit);
  // A signal handler raised (Ctrl-C) during a long wait: the unit is stopped and the
  // exception goes on. The port stays open, so that a script's clean-up can still use it.
  [[noreturn]] void Interrupted(const std::function<void()>& stopUnit);

  client::UnitLink& Link() { return *m_link; }
  client::StopToken& StopToken() { return m_stop; }

  // Seconds each of n GTWL transactions takes in C++ alone, from the request to its
  // decoded answer: the yardstick for wavelength()'s round trip from Python.
  std::vector<double> TransactionTimes(int n);

 private:
  std::string m_port;
  int m_baud = 0;
  client::StopToken m_stop;
  std::unique_ptr<client::UnitLink> m_link;
  std::atomic<bool> m_closed{false};
};

}  // namespace deze::python
