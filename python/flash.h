// Unit.flash() and check_firmware(): a firmware download run by its worker while the Python
// thread reports progress and watches for Ctrl-C.
#pragma once

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ops/firmware_download.h"
#include "unit.h"

namespace deze::python {

// The image at path, or FirmwareFileError. The file is read without the GIL.
FirmwareImage ReadImageOrRaise(const std::string& path);

// Installs the image at path; returns its page count.
int Flash(Unit& unit, const std::filesystem::path& path,
          const std::function<void(py::object)>& onProgress, int retries);

}  // namespace deze::python
