// Unit.scan() and Unit.monitor(): the power scan as a list of points, the monitor as an
// iterator of them; both measured on a worker (ScanRun).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ops/scan.h"
#include "scan_run.h"
#include "unit.h"

namespace deze::python {

// The power meter of a scan: None, an address ("tcp://HOST:PORT", "/dev/usbtmcN") read with
// the query and unit, or a callable returning dBm (None or -inf: no light).
struct MeterChoice {
  py::object meter = py::none();
  std::string query = "READ:POW?";
  std::string unit = "dBm";
  py::object reference = py::none();  // a scan's points with meter readings, or a CSV path
};

py::list Scan(Unit& unit, const ScanSettings& s, const py::object& onPoint,
              const MeterChoice& meter = {});

// The power monitor as an iterator: one point per interval until the duration is over,
// Ctrl-C, or close().
class Monitor {
 public:
  Monitor(py::object unitObject, Unit& unit, const MonitorSettings& s);
  ~Monitor();

  py::object Next();
  // Ends the run; the points it measured and had not handed out yet are kept.
  void Close();
  // Leaving a `with` block: Ctrl-C that landed in the block's own code gets the points too.
  void Exit(const py::object& exc);
  // Every point measured so far, as the exceptions carry them.
  py::list Points() const;

 private:
  py::object m_unitObject;  // keeps the Unit alive while the monitor runs
  std::unique_ptr<ScanRun> m_run;
  // Kept compact (not as Python records) for the exceptions: 40 bytes a point.
  std::vector<ScanPoint> m_measured;
};

// A monitor every intervalS seconds, for durationS seconds (None: until stopped).
std::unique_ptr<Monitor> StartMonitor(py::object self, double intervalS,
                                      std::optional<double> durationS);

}  // namespace deze::python
