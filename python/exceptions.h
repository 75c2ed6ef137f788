// Failures as Python exceptions: the exception classes of the module, and the exception
// each failure kind of the client library is raised as.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "client/request_checks.h"
#include "client/unit_link.h"
#include "ops/scan_limits.h"

namespace deze::python {

namespace py = pybind11;

// Makes the exception classes (DezeError and its subclasses) and adds them to the module.
void AddExceptions(py::module_& m);

// Raises the exception for a failure; `port` empty when it is not about a port.
[[noreturn]] void Raise(const client::Failure& f, const std::string& port);

// A value the request cannot carry: ValueError, nothing sent.
[[noreturn]] void RaiseRefusal(const client::Refusal& r);

// The settings' limits, the same as dezectl's and the window's: ValueError, nothing sent.
void RequireWithinLimits(const std::optional<ScanRefusal>& refused);

// A firmware file that cannot be read or is not a valid image.
[[noreturn]] void RaiseBadImage(const std::string& path, ImageVerdict v, const std::string& why);

}  // namespace deze::python
