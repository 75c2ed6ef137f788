// A power meter's character device (Windows): USB-TMC meters are reached through the
// vendor's VISA there, which this program does not use. None: the meter's open says so.
#include "client/power_meter.h"

namespace deze::client {

std::unique_ptr<Device> MakeMeterCharDevice() { return nullptr; }

}  // namespace deze::client
