// `dezectl ports`: the COM names this program maps to devices, and the serial ports the
// system has. Roots are parameters so that a test can lay out a fake /dev and /sys.
#pragma once

#include <string>
#include <vector>

namespace deze::cli {

struct PortRoots {
  std::string mappings;               // directory of COMn links ($XDG_CONFIG_HOME/deze/ports)
  std::string dev = "/dev";
  std::string sysTty = "/sys/class/tty";
};
// The roots this process uses.
PortRoots SystemPortRoots();

struct ComMapping {
  std::string com;     // "COM4"
  std::string link;    // the link's own path
  std::string target;  // where it points
  bool present = false;  // the target exists
};

struct SystemPort {
  std::string path;                // "/dev/ttyUSB0"
  std::string driver;              // "ftdi_sio", or empty
  std::vector<std::string> byId;   // /dev/serial/by-id names leading to it
};

// Sorted by COM number.
std::vector<ComMapping> ListComMappings(const PortRoots& roots);
// Devices with a serial driver behind them; legacy ttyS placeholders without a UART are
// left out. Sorted by path.
std::vector<SystemPort> ListSystemPorts(const PortRoots& roots);
// What a COM name without a mapping opens on this OS, for the listing.
std::string UnmappedComTarget();

}  // namespace deze::cli
