// DEZE.ini: two text lines that keep the COM port and the manual and sweep settings from
// one run to the next.
//   line 1: "%d, %d, %d, %d, %d, %d"  port index, mode, cycles, speed row, step (pm), dwell (ms)
//   line 2: "%0.3f, %0.3f, %0.3f, %0.3f"  target, sweep start, stop, step (nm)
// Written with CR LF line ends; read with any white space there. No Qt here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace deze {

constexpr const char* kSettingsFileName = "DEZE.ini";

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
};

// Reads the two lines into *v as scanf would: each line stops at the first text that does
// not match, the fields after that keep their values, and line 2 starts where line 1
// stopped. Nothing is range-checked.
void ParseSettings(std::string_view text, SettingsValues* v);

// The file's text, CR LF line ends.
std::string FormatSettings(const SettingsValues& v);

// workDir + separator + DEZE.ini
std::string SettingsPath(const std::string& workDir);

// False when the file cannot be opened (*v untouched).
bool LoadSettingsFile(const std::string& path, SettingsValues* v);

// Writes a temporary file beside the target and renames it over the target, so a crash or
// a full disk leaves either the old file or the new one, never half of one. False on any
// failure; the old file is then untouched.
bool SaveSettingsFile(const std::string& path, const SettingsValues& v);

}  // namespace deze
