#include "link/link_settings.h"

#include <cstdio>

namespace deze {

std::string ComDeviceName(int32_t portIndex) {
  if (portIndex < 0) return "COM4";
  char name[20];  // as wide as the original's name buffer
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(portIndex) + 1);
  return name;
}

}  // namespace deze
