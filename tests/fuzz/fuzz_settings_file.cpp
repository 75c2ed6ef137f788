// Any text as DEZE.ini: parsing must stay within the text, and what we write back must
// read back to the same values.
#include <cstdlib>
#include <string>

#include "settings/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  deze::SettingsValues v;
  deze::ParseSettings(text, &v);
  deze::SettingsValues again;
  again.portIndex = again.mode = again.sweepCycles = again.sweepSpeedIndex = 7;
  deze::ParseSettings(deze::FormatSettings(v), &again);
  if (again.portIndex != v.portIndex || again.mode != v.mode || again.sweepCycles != v.sweepCycles ||
      again.sweepSpeedIndex != v.sweepSpeedIndex || again.wlStepPm != v.wlStepPm ||
      again.dwellMs != v.dwellMs)
    std::abort();
  return 0;
}
