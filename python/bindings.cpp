// The bindings of the compiled part of the `deze` package (deze/__init__.py imports it):
// the classes, methods and functions with their docstrings, over the operations of the
// files beside this one.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/request_checks.h"
#include "exceptions.h"
#include "flash.h"
#include "gil_and_signals.h"
#include "link/port_names.h"
#include "ops/scan.h"
#include "records.h"
#include "scan.h"
#include "scan_run.h"
#include "sweep.h"
#include "unit.h"

namespace py = pybind11;

// Fills the _deze module when Python imports it: first the exceptions and records, then the Unit,
// Sweep and Monitor classes, with an exit hook and two module functions. The bound lambdas do
// little beyond adapting arguments; they fill a settings struct or pass on the Python object, and
// the operations themselves do the checking and the waiting. A Unit comes from Python's
// constructor call, while a Sweep or Monitor comes from a method of a Unit. The exit hook ends
// runs that are still going, so that no worker talks to the unit during the interpreter's
// teardown.
PYBIND11_MODULE(_deze, m) {
  using namespace deze::python;
  using deze::python::Unit;
  // Python runs its signal handlers on the main thread only, so code that waits for the unit has
  // to know whether it is on that thread.
  NoteMainThread();
  m.doc() =
      "Control of a DEZE-77 tunable laser over its serial line.\n\n"
      "Open a unit with deze.Unit(\"COM4\") (a COM name from the deze port mappings, or a\n"
      "device path such as /dev/ttyUSB0) and call its methods; each waits for the unit's\n"
      "answer without holding the GIL. Failures raise deze.DezeError subclasses, the same\n"
      "taxonomy as dezectl's exit codes.";

  // Signatures are written into the docstrings, with the records' own names.
  py::options options;
  // The setting lasts as long as the local `options` object, so it covers each def below.
  // Generated signatures would also show raw C++ names for Sweep and Monitor, which are registered
  // only after the Unit methods that return them.
  options.disable_function_signatures();

  // These come before the bindings because the functions below use them when called: list_ports,
  // for example, builds its results from the PortInfo record in Types().
  AddExceptions(m);
  AddRecords(m);

  // Some defs take Unit& and some take the Python object. The second form is needed where the
  // object itself must be returned, as in __enter__, or kept alive by something that outlives the
  // call, such as a sweep. The timeout property reads the wait back from the link in whole
  // milliseconds, so it can differ from the argument: 2.3004 is stored as 2300 ms and reads 2.3.
  py::class_<Unit>(
      m, "Unit",
      "A DEZE-77 unit on a serial port.\n\n"
      "Unit(port=\"COM4\", baud=115200, timeout=2.3) opens the port at once (LinkError\n"
      "if it cannot). port is a COM name, mapped in $XDG_CONFIG_HOME/deze/ports like\n"
      "dezectl's, or a device path. timeout is the wait for each answer in seconds;\n"
      "the unit's own 2.3 s is the least. Use it as a context manager, or call\n"
      "close(); close() may be called more than once.")
      .def(py::init<const std::string&, int, double>(), py::arg("port") = "COM4",
           py::arg("baud") = 115200, py::arg("timeout") = 2.3,
           "Unit(port=\"COM4\", baud=115200, timeout=2.3)\n\nOpens the port.")
      .def_property_readonly("port", &Unit::Port, "The port as given.")
      .def_property_readonly("baud", &Unit::Baud, "The line speed.")
      .def_property_readonly("timeout", &Unit::TimeoutS, "The wait for each answer, seconds.")
      .def_property_readonly("closed", &Unit::Closed, "True once close() was called.")
      .def("close", &Unit::Close,
           "close() -> None\n\nCloses the port; any wait on the unit ends. Safe to call again.")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__() -> deze.Unit")
      .def(
          "__exit__",
          [](Unit& u, py::args) {
            u.Close();
            // False tells Python not to swallow an exception raised in the `with` block; the port
            // is closed either way.
            return false;
          },
          "__exit__(*exc_info) -> bool\n\nCloses the port.")
      .def("__repr__",
           [](const Unit& u) {
             // Python's own repr quotes and escapes the port name, giving <deze.Unit port='COM4'
             // baud=115200>, or the same with " closed" before the bracket after close().
             return "<deze.Unit port=" + std::string(py::repr(py::str(u.Port()))) +
                    " baud=" + std::to_string(u.Baud()) + (u.Closed() ? " closed>" : ">");
           })
      .def("info", &Unit::Info,
           "info() -> deze.Info\n\nThe unit's identity, board temperature, laser state and "
           "wavelength range.")
      .def("state", &Unit::State,
           "state() -> deze.State\n\nLaser on or off, wavelength (nm) and power (dBm).")
      .def("wavelength", &Unit::Wavelength, "wavelength() -> float\n\nThe wavelength, nm.")
      .def("set_wavelength", &Unit::SetWavelength, py::arg("nm"),
           "set_wavelength(nm) -> float\n\nTunes to nm and returns the wavelength the unit "
           "reports. nm goes to the\n"
           "nearest whole picometre (1300 + 0.1 + 0.1, which is 1300.1999999999998, tunes to\n"
           "1300.200 nm; the window program truncates to the picometre below instead). ValueError "
           "for a value the request\n"
           "cannot carry (32 bits of picometres); the unit refuses one out of its range with\n"
           "UnitStatusError.")
      .def(
          "step_up", [](Unit& u, long long pm) { return u.Step(true, pm); }, py::arg("pm"),
          "step_up(pm) -> float\n\nSteps the wavelength up by pm picometres (0 to 65535); returns "
          "the new wavelength, nm.")
      .def(
          "step_down", [](Unit& u, long long pm) { return u.Step(false, pm); }, py::arg("pm"),
          "step_down(pm) -> float\n\nSteps the wavelength down by pm picometres (0 to 65535); "
          "returns the new wavelength, nm.")
      .def("power", &Unit::Power, "power() -> float\n\nThe optical power, dBm.")
      .def("laser_on", &Unit::LaserOn, "laser_on() -> None\n\nSwitches the laser on.")
      .def("laser_off", &Unit::LaserOff, "laser_off() -> None\n\nSwitches the laser off.")
      .def_property("output_enabled", &Unit::OutputEnabled, &Unit::SetOutputEnabled,
                    "The laser's state as the unit reports it (a request each time it is read);\n"
                    "setting it switches the laser on or off.")
      .def("reference_scan", &Unit::ReferenceScan,
           "reference_scan() -> None\n\nRuns the unit's power reference scan.")
      .def("stop_sweep", &Unit::StopSweep,
           "stop_sweep() -> None\n\nTells the unit to stop a sweep it is running (see also "
           "Sweep.stop).")
      .def(
          "sweep_continuous",
          [](py::object self, double startNm, double stopNm, double speed, long long cycles) {
            // Only the speed is set here; `stepped` keeps its default, which is what sets this
            // apart from sweep_stepped. StartSweep adds the start, stop and cycles to the options.
            deze::client::SweepOptions o;
            o.speed = speed;
            // self is passed as a Python object because the Sweep holds a reference to it: in
            // deze.Unit("COM4").sweep_continuous(...) nothing else would keep the unit, and with
            // it the port, alive while the sweep is followed.
            return StartSweep(self, o, startNm, stopNm, cycles);
          },
          py::arg("start_nm"), py::arg("stop_nm"), py::arg("speed_nm_s"), py::arg("cycles") = 1,
          "sweep_continuous(start_nm, stop_nm, speed_nm_s, cycles=1) -> deze.Sweep\n\n"
          "Starts a continuous sweep from start_nm to stop_nm at speed_nm_s (one of 400, 300,\n"
          "200, 160, 150, 120, 100, 80, 60, 50), cycles times (1 to 65535). Wavelengths go\n"
          "to the nearest picometre, as in set_wavelength; start and stop must differ.")
      .def(
          "sweep_stepped",
          [](py::object self, double startNm, double stopNm, double stepNm, long long dwellMs,
             long long cycles) {
            deze::client::SweepOptions o;
            o.stepped = true;
            o.stepNm = stepNm;
            // The dwell and the cycles arrive as long long, so that a value such as 70000, beyond
            // the 16-bit limit, reaches the check whole and is refused, not cut down to 4464.
            o.dwellMs = dwellMs;
            return StartSweep(self, o, startNm, stopNm, cycles);
          },
          py::arg("start_nm"), py::arg("stop_nm"), py::arg("step_nm"), py::arg("dwell_ms"),
          py::arg("cycles") = 1,
          "sweep_stepped(start_nm, stop_nm, step_nm, dwell_ms, cycles=1) -> deze.Sweep\n\n"
          "Starts a stepped sweep from start_nm to stop_nm by step_nm (1 pm up to the span),\n"
          "dwelling dwell_ms (1 to 65535) at each point, cycles times. Wavelengths go to the\n"
          "nearest picometre, as in set_wavelength.")
      .def("flash", &Flash, py::arg("path"), py::arg("on_progress") = py::none(),
           py::arg("retries") = 3,
           "flash(path, on_progress=None, retries=3) -> int\n\nInstalls the firmware image at "
           "path: checks the file (FirmwareFileError), switches\n"
           "the laser off, sends every page, then asks the unit to install it. on_progress is\n"
           "called with a Progress after each confirmed page. A page the unit refuses or does\n"
           "not confirm is sent again, retries times. Returns the page count. Ctrl-C ends the\n"
           "download without the install request and closes the port.")
      .def(
          "scan",
          [](Unit& u, double startNm, double stopNm, double stepNm, int settleMs, int average,
             py::object onPoint, py::object meter, std::string meterQuery, std::string meterUnit,
             py::object reference) {
            // Nothing is judged here: the settings go on as they came, and refusing those beyond
            // the limits is left to Scan.
            deze::ScanSettings s;
            s.startNm = startNm;
            s.stopNm = stopNm;
            s.stepNm = stepNm;
            s.settleMs = settleMs;
            s.averages = average;
            // The lambda owns its by-value arguments, so moving them leaves the caller's objects
            // untouched. A meter, reference or callback that was left out arrives as Python's
            // None, not as a null object, and has to be tested as such.
            return Scan(u, s, onPoint,
                        MeterChoice{std::move(meter), std::move(meterQuery), std::move(meterUnit),
                                    std::move(reference)});
          },
          py::arg("start_nm"), py::arg("stop_nm"), py::arg("step_nm"), py::arg("settle_ms") = 0,
          py::arg("average") = 1, py::arg("on_point") = py::none(), py::kw_only(),
          py::arg("meter") = py::none(), py::arg("meter_query") = "READ:POW?",
          py::arg("meter_unit") = "dBm", py::arg("reference") = py::none(),
          "scan(start_nm, stop_nm, step_nm, settle_ms=0, average=1, on_point=None, *,\n"
          "     meter=None, meter_query='READ:POW?', meter_unit='dBm', reference=None)\n"
          "    -> list[deze.ScanPoint]\n\n"
          "Power scan: tunes from start_nm to stop_nm (either direction) by step_nm, the last\n"
          "point being stop_nm itself; waits settle_ms after each tune, reads the wavelength\n"
          "back and the power `average` times, averaged in mW. on_point is called with each\n"
          "ScanPoint as it is measured. Settings beyond the limits dezectl and the window\n"
          "apply (more than 1,000,000 points, a step below the unit's 1 pm) raise ValueError\n"
          "before anything is sent. Refused with DezeError while the laser is off or when\n"
          "start or stop lies outside the unit's range; a unit or link failure raises its\n"
          "exception with the points measured before it as `points`. Ctrl-C stops the scan\n"
          "and raises KeyboardInterrupt carrying `points`; the port stays open.\n\n"
          "meter: a power meter behind a device, read at each point as often as the power:\n"
          "'tcp://HOST:PORT' or '/dev/usbtmcN' (SCPI: *IDN? first, then meter_query, answers\n"
          "in meter_unit 'dBm' or 'W'), or a callable returning dBm (None: no light), such as\n"
          "lambda: float(pm.query('READ:POW?')) for a PyVISA instrument. Each point then has\n"
          "meter_dbm and transmission_db: the meter less the unit's power, or with reference\n"
          "(an earlier scan's points, or its CSV path) less the reference's meter reading at\n"
          "the same set wavelength. A meter that cannot be reached or does not answer raises\n"
          "before anything is tuned (LinkError, Timeout, ChecksumError); a reference on other\n"
          "points raises DezeError; a meter failing mid-scan raises with the points so far.")
      .def("monitor", &StartMonitor, py::arg("interval_s"), py::arg("duration_s") = py::none(),
           "monitor(interval_s, duration_s=None) -> deze.Monitor\n\n"
           "Power monitor: an iterator of ScanPoints, one every interval_s seconds (the\n"
           "wavelength read back and the power), for duration_s seconds or until close(),\n"
           "the end of a `with` block or Ctrl-C (KeyboardInterrupt). interval_s lies between\n"
           "1 ms and one day (ValueError otherwise). After a late answer the next point comes\n"
           "one interval after it. A unit or link failure, and Ctrl-C, raise with every point\n"
           "measured before them as `points`.")
      .def("_transaction_times", &Unit::TransactionTimes, py::arg("n"),
           "_transaction_times(n) -> list[float]\n\n"
           "Seconds each of n wavelength transactions takes in C++ alone (benchmarks).")
      .def("raw", &Unit::Raw, py::arg("code"), py::arg("payload") = py::bytes(),
           "raw(code, payload=b\"\") -> deze.RawAnswer\n\nSends any request: a four-letter code "
           "and a payload of whole 16-bit words. Returns\n"
           "a RawAnswer with the answer as it came, error statuses included; raises only when\n"
           "no answer came.");

  // No constructor is bound, so Python code cannot make a Sweep itself. __iter__ returns the same
  // object and wait() draws on the same reports, so there is one position in the sweep: after a
  // loop left at the third report, wait() or a new loop goes on from the fourth, and reports that
  // wait() has consumed are not yielded later.
  py::class_<Sweep>(
      m, "Sweep",
      "A sweep the unit runs. Iterate it for Progress reports up to and including the\n"
      "report that ends it; or wait(). Ctrl-C while following it stops the sweep and\n"
      "raises KeyboardInterrupt; the port stays open. No report for a few seconds\n"
      "raises Timeout (after stopping the sweep). As a context manager, leaving the\n"
      "block stops a sweep that still runs (after Ctrl-C too, wherever it landed).")
      .def(
          "__iter__", [](py::object self) { return self; }, "__iter__() -> deze.Sweep")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__() -> deze.Sweep")
      .def(
          "__exit__",
          [](Sweep& sweep, py::object excType, py::object, py::object) {
            // The exception type decides how the sweep is stopped. After KeyboardInterrupt the
            // stop is sent and its answer not judged, so that a failed stop cannot replace the
            // interrupt; otherwise a failed stop raises. Nothing is sent when the sweep has ended
            // or the unit is closed.
            sweep.Exit(excType);
            return false;
          },
          "__exit__(exc_type, exc, tb) -> bool\n\n"
          "Stops the sweep if it still runs.")
      .def("__next__", &Sweep::IterNext,
           "__next__() -> deze.Progress\n\nThe next report; StopIteration at the end.")
      .def("wait", &Sweep::Wait, py::arg("timeout") = py::none(),
           "wait(timeout=None) -> bool\n\nFollows the reports to the end: True then. With a "
           "timeout in seconds, False when it\n"
           "passes first (the sweep runs on).")
      .def("stop", &Sweep::Stop, "stop() -> None\n\nStops the sweep (nothing when it has ended).")
      .def_property_readonly("ended", &Sweep::Ended, "True once the sweep ended or was stopped.")
      .def_property_readonly("stopped", &Sweep::Stopped, "True when it was stopped before its end.")
      .def_property_readonly("reports", &Sweep::Reports, "Reports received so far.");

  // Runs still going when the interpreter exits are ended before it tears down.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    // This must come before the runs are ended. Ending them wakes threads that were waiting for
    // points, and a daemon thread among them has to see the mark when it wants the GIL back, so
    // that it parks instead of being ended by the interpreter inside C++ frames. Exit hooks run in
    // reverse order of registration, so those a script registers after the import still run before
    // this one.
    NoteExiting();
    // EndLiveRuns blocks until the workers have finished, which can take as long as cancelling an
    // exchange does; other Python threads are not held up meanwhile.
    WithoutGil([] { EndLiveRuns(); });
  }));

  // The run starts when Unit.monitor() creates the object, not at the first next(). Points wait in
  // a bounded queue until they are taken, and a full queue makes the run wait. After close()
  // iteration stops at once: points not yet handed out are no longer yielded, but are kept for an
  // exception's `points`.
  py::class_<Monitor>(
      m, "Monitor",
      "A power monitor run (Unit.monitor()). Iterate it for ScanPoints; it ends after its\n"
      "duration, or when closed. A unit or link failure raises its exception, and Ctrl-C\n"
      "KeyboardInterrupt, carrying every point measured before it as `points` (the run keeps\n"
      "them for that, 40 bytes a point). As a context manager, leaving the block stops it.")
      .def(
          "__iter__", [](py::object self) { return self; }, "__iter__() -> deze.Monitor")
      .def("__next__", &Monitor::Next, "__next__() -> deze.ScanPoint\n\nThe next point.")
      .def(
          "__enter__", [](py::object self) { return self; }, "__enter__() -> deze.Monitor")
      .def(
          "__exit__",
          [](Monitor& monitor, const py::object&, const py::object& exc, const py::object&) {
            // Takes the exception object where Sweep takes the type, because `points` is attached
            // to it. The run is closed first, so that points still queued are included; an
            // interrupt that already carries `points`, having been raised by the iteration itself,
            // is left as it is.
            monitor.Exit(exc);
            return false;
          },
          "__exit__(exc_type, exc, tb) -> bool\n\nStops the monitor. A KeyboardInterrupt "
          "that ends the block gets the\n"
          "points measured so far as `points`.")
      .def("close", &Monitor::Close, "close() -> None\n\nStops the monitor; safe to call again.");

  m.def(
      "list_ports",
      [] {
        const deze::PortRoots roots = deze::SystemPortRoots();
        py::list out;
        // Text() replaces bytes that are not UTF-8, so one odd name does not fail the whole list.
        // The driver stays empty for a mapping, whose target may also be missing; `present` tells.
        for (const deze::ComMapping& c : deze::ListComMappings(roots))
          out.append(Types().port(Text(c.com), Text(c.target), c.present, py::str("")));
        // A system device has its path as both name and target. The two lists are not merged here,
        // so a device found in both appears twice, once as COM4, say, and once under its path.
        for (const deze::SystemPort& p : deze::ListSystemPorts(roots))
          out.append(Types().port(Text(p.path), Text(p.path), true, Text(p.driver)));
        return out;
      },
      "list_ports() -> list[deze.PortInfo]\n\n"
      "The COM names mapped in $XDG_CONFIG_HOME/deze/ports (as dezectl ports lists them),\n"
      "then the system's serial devices.");
  m.attr("__version__") = DEZE_VERSION;

  // Needs no Unit and no port. It reads the file through the same ReadImageOrRaise that a download
  // starts with, keeps only the page count and drops the image.
  m.def(
      "check_firmware",
      [](const std::filesystem::path& path) { return ReadImageOrRaise(path.string()).pageCount; },
      py::arg("path"),
      "check_firmware(path) -> int\n\nChecks a firmware image file; returns its page count, or "
      "raises FirmwareFileError.");
}
