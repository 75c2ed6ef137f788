// The CSV form of scan and monitor points, one line per point as it is measured: the same
// text from the window's export and from dezectl. A scan with a power meter has two more
// columns and '#' lines naming the meter; such a file can come back as a reference.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ops/scan.h"

namespace deze {

// "index,set_nm,read_nm,power_dbm,time_s" (no line end).
std::string ScanCsvHeader();
// "index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s" (no line end).
std::string ScanMeterCsvHeader();
// "3,1275.000,1275.000,5.123,0.412": wavelengths and power to 3 decimals, time to 3, with a
// point as the decimal mark whatever the locale (no line end). A point with a meter
// reading has its two columns before the time; no light is written "no light".
std::string ScanCsvLine(const ScanPoint& p);

// What the '#' lines before a meter scan's header name.
struct ScanMeterNotes {
  std::string meter;      // its *IDN? answer
  std::string query;      // the query that read it
  std::string unit;       // the unit it answered in
  std::string reference;  // the reference file or run; empty: none
};
// "# meter: ...", "# meter query: ...", "# meter unit: ...", "# reference: ..." (each line
// ends with '\n'); control bytes escaped, so that no note breaks a line.
std::string ScanMeterCsvNotes(const ScanMeterNotes& n);

// Reads a scan's CSV written by ScanCsvHeader/ScanMeterCsvHeader and ScanCsvLine: '#' lines
// and blank lines are skipped. False with *error set ("line 7: ...") when it is not such a
// file; the text is a file from outside, so anything may be in it.
bool ParseScanCsv(const std::string& text, std::vector<ScanPoint>* points, std::string* error);
// A reference file is at most this large.
constexpr std::size_t kMaxScanCsvBytes = 64 * 1024 * 1024;
// The same from a file, read up to kMaxScanCsvBytes; errors start with the path.
bool LoadScanCsv(const std::string& path, std::vector<ScanPoint>* points, std::string* error);

}  // namespace deze
