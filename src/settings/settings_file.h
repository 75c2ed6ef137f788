// DEZE.ini: two text lines that keep the COM port and the manual and sweep settings from
// one run to the next.
//   line 1: "%d, %d, %d, %d, %d, %d"  port index, mode, cycles, speed row, step (pm), dwell (ms)
//   line 2: "%0.3f, %0.3f, %0.3f, %0.3f"  target, sweep start, stop, step (nm)
//   line 3, only when one is set: "meter: ADDRESS"  the scan window's power meter
//   after it, each only when it is not the default: "meter-query: QUERY" (the query that
//   reads the power) and "meter-unit: W" (the unit the meter answers in)
// Written with CR LF line ends; read with any white space there. No Qt here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace deze {

constexpr const char* kSettingsFileName = "DEZE.ini";

// What a meter run uses unless the operator names another query or unit.
constexpr const char* kDefaultSavedMeterQuery = "READ:POW?";
constexpr const char* kDefaultSavedMeterUnit = "dBm";

struct SettingsValues {
  int32_t portIndex = 3;
  int32_t mode = 0;
  int32_t sweepCycles = 1;
  int32_t sweepSpeedIndex = 0;
  int32_t wlStepPm = 10;
  int32_t dwellMs = 200;
  double targetWlNm = 1500.0;
  float sweepStartNm = 1260.0f;
  float sweepStopNm = 1340.0f;
  float sweepStepNm = 5.0f;
  // The scan window's power meter address; empty: none (the file then has two lines).
  std::string meterAddress;
  // The query that reads the meter's power, and the unit it answers in ("dBm" or "W").
  std::string meterQuery = kDefaultSavedMeterQuery;
  std::string meterUnit = kDefaultSavedMeterUnit;
};
// A saved meter address longer than this, or with bytes other than printable ASCII, is not
// taken (the field stays empty).
constexpr std::size_t kMaxSavedMeterAddress = 256;
constexpr const char* kMeterLinePrefix = "meter: ";
constexpr const char* kMeterQueryLinePrefix = "meter-query: ";
constexpr const char* kMeterUnitLinePrefix = "meter-unit: ";
// A meter query: 1 to kMaxMeterQuery printable ASCII bytes, no space at either end (the
// scan window's field and the saved line take the same ones).
constexpr std::size_t kMaxMeterQuery = 64;
bool MeterQueryOk(std::string_view query);
// "dBm" or "W" for those names in any case; null for anything else.
const char* SavedMeterUnitName(std::string_view text);

// Reads the two lines into *v as scanf would: each line stops at the first text that does
// not match, the fields after that keep their values, and line 2 starts where line 1
// stopped. Nothing is range-checked. A third line "meter: ADDRESS" right after a complete
// line 2 sets meterAddress when the address is printable ASCII within its limit; the
// "meter-query: " and "meter-unit: " lines right after it (either order, each once) set
// their field when the value is a good one; any other value leaves the field as it was.
void ParseSettings(std::string_view text, SettingsValues* v);

// The file's text, CR LF line ends. The meter's query and unit are written only with an
// address, and only when they are good values other than the defaults: a file for the
// defaults is byte for byte what it was before they could be saved.
std::string FormatSettings(const SettingsValues& v);

// workDir + separator + DEZE.ini
std::string SettingsPath(const std::string& workDir);

// False when the file cannot be opened (*v untouched).
bool LoadSettingsFile(const std::string& path, SettingsValues* v);

// Saves the two lines. A symbolic link is written through and stays a link. An existing
// file without any write permission bit, or one the process may not write, is left as it
// is (false). Otherwise a complete temporary file is renamed over the old one, keeping its
// mode and owner, so that a crash leaves the old file or the new one; where that rename
// would change anything else (read-only directory, another name for the same file, an owner
// that cannot be given), the file is rewritten in place instead. False on any failure.
bool SaveSettingsFile(const std::string& path, const SettingsValues& v);

}  // namespace deze
