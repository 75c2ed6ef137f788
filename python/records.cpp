/*
 * Builds the record classes at import and turns the core's plain values into instances of them.
 * AddRecords fills the table that Types() hands out, and ProgressRecord and PointRecord call those
 * classes, so it must have run before either is used. Values are passed by position, which ties
 * the order of the field lists here to the order of the arguments at the calls. Work on Python
 * objects here needs the GIL.
 */
#include "records.h"

#include "client/describe.h"
#include "wire/answer_decoder.h"

namespace deze::python {

// The table is made on the first call and shared from then on; its members are empty handles until
// they are filled. An ordinary static would drop its Python references from a static destructor,
// when there may be no interpreter left to take them.
ModuleTypes& Types() {
  static ModuleTypes* types =
      new ModuleTypes;  // never destroyed: outlives the interpreter's teardown
  return *types;
}

namespace {

py::object NewRecord(py::module_& m, const char* name, std::vector<const char*> fields,
                     const char* doc) {
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  py::list names;
  for (const char* f : fields) names.append(f);
  // The module argument sets the class's __module__. Without it namedtuple would take the name
  // from the calling frame, and pickle finds a record's class by that name.
  py::object cls = namedtuple(name, names, py::arg("module") = "deze");
  cls.attr("__doc__") = doc;
  m.attr(name) = cls;
  return cls;
}

}  // namespace

void AddRecords(py::module_& m) {
  ModuleTypes& t = Types();
  t.info =
      NewRecord(m, "Info",
                {"part_number", "serial_number", "date", "fw_version", "pcb_version",
                 "temperature_c", "laser_on", "wl_min_nm", "wl_max_nm"},
                "The unit's identity record (Unit.info()): text fields as the unit holds them,\n"
                "board temperature in degrees Celsius, laser state, wavelength range in nm.");
  t.state = NewRecord(m, "State", {"laser_on", "wavelength_nm", "power_dbm"},
                      "The unit's state (Unit.state()).");
  t.port = NewRecord(m, "PortInfo", {"name", "target", "present", "driver"},
                     "A port deze.list_ports() found: a COM name and where its mapping leads (a\n"
                     "device path or a network URL; present False when the device is missing), or\n"
                     "a serial device of the system (name and target its path, driver its kernel\n"
                     "driver or '').");
  t.progress =
      NewRecord(m, "Progress", {"done", "total", "percent", "elapsed_s"},
                "Progress of a sweep or a download: done of total (sweep points or firmware\n"
                "pages), percent (None when total is 0), seconds since the start.");
  t.scanPoint = NewRecord(
      m, "ScanPoint",
      {"index", "set_nm", "read_nm", "power_dbm", "time_s", "meter_dbm", "transmission_db"},
      "One point of Unit.scan() or Unit.monitor(): its index, the wavelength asked\n"
      "for (the monitor: the one read at its start) and the one read back in nm,\n"
      "the power in dBm (averaged in mW over the reads), seconds since the start;\n"
      "with a power meter its reading in dBm (averaged in mW as the power is) and\n"
      "the transmission in dB, both None without a meter or when no light reached\n"
      "it (meter_dbm and transmission_db default to None).");
  t.rawAnswer =
      NewRecord(m, "RawAnswer", {"frame", "text"},
                "Unit.raw()'s result: the answer frame's bytes and what it says in words.");
}

py::str Text(const std::string& s) {
  // The length is passed along, so a NUL byte inside the text does not cut it short. The decoder
  // returns a new reference, which reinterpret_steal takes over without counting it again.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::object ProgressRecord(int done, int total, double elapsedS) {
  // A negative percent means that there is none to give, and becomes None rather than a number.
  const int percent = SweepPercent(static_cast<uint16_t>(done), static_cast<uint16_t>(total));
  return Types().progress(done, total, percent < 0 ? py::none() : py::object(py::int_(percent)),
                          client::Round3(elapsedS));
}

py::object PointRecord(const ScanPoint& p) {
  // An empty optional and a level flagged noLight both become None. The flag decides, not the
  // number beside it: a db of 0.0 handed on would read as 0 dBm, which is 1 mW of light.
  const auto level = [](const std::optional<OpticalLevel>& l) {
    return l && !l->noLight ? py::object(py::float_(client::Round3(l->db))) : py::none();
  };
  return Types().scanPoint(p.index, client::Round3(p.setNm), client::Round3(p.readNm),
                           client::Round3(p.powerDbm), client::Round3(p.seconds), level(p.meter),
                           level(p.transmission));
}

}  // namespace deze::python
