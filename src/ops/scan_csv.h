// The CSV form of scan and monitor points, one line per point as it is measured: the same
// text from the window's export and from dezectl.
#pragma once

#include <string>

#include "ops/scan.h"

namespace deze {

// "index,set_nm,read_nm,power_dbm,time_s" (no line end).
std::string ScanCsvHeader();
// "3,1275.000,1275.000,5.123,0.412": wavelengths and power to 3 decimals, time to 3, with a
// point as the decimal mark whatever the locale (no line end).
std::string ScanCsvLine(const ScanPoint& p);

}  // namespace deze
