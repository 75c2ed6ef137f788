// The module's Python types, made once at import, and the values the unit's answers become:
// text as str, progress and scan points as the package's records.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "gil_and_signals.h"
#include "ops/scan.h"

namespace deze::python {

namespace py = pybind11;

// The exception classes and the record types.
struct ModuleTypes {
  py::object dezeError, linkError, timeout, unitStatusError, checksumError, firmwareFileError;
  py::object info, state, port, progress, rawAnswer, scanPoint;
};
ModuleTypes& Types();

// Makes the record types (a namedtuple each) and adds them to the module.
void AddRecords(py::module_& m);

// Text that came from the unit (or a file), for a str: bytes that are not UTF-8 become
// U+FFFD instead of failing the whole call.
py::str Text(const std::string& s);

// Progress of a sweep or a download: done of total, elapsedS seconds since the start.
py::object ProgressRecord(int done, int total, double elapsedS);

py::object PointRecord(const ScanPoint& p);

}  // namespace deze::python
