// Port names in one place: COM names and their numbers, the folder that maps COM names to
// devices, where a name leads on this OS, and the serial ports the system has. The driver,
// dezectl and deze-sim all ask here. The listing and the resolution are per OS
// (port_list_posix.cpp, port_list_win32.cpp); the rest is shared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace deze {

// The number of a COM name, in any letter case and with or without the "\\.\" prefix:
// "COM4", "com4" and "\\.\COM4" give 4. 0 when the text is not a COM name at all; -1 for
// a COM name whose number is 0 or too large to be a port.
int ComNumber(std::string_view name);
// "COM<n>".
std::string ComName(int n);

// Roots of the names; parameters so that a test can lay out a fake /dev and /sys.
struct PortRoots {
  std::string mappings;  // folder of COM<n> mappings; empty when there is none
  std::string dev = "/dev";
  std::string sysTty = "/sys/class/tty";
};
// This process's roots. The mapping folder is $XDG_CONFIG_HOME/deze/ports, else
// $HOME/.config/deze/ports; with neither set there is none (not a relative path).
PortRoots SystemPortRoots();

// Where a name leads: a mapped COM name to its mapping, an unmapped one to the OS's own
// device for it; anything else (a path) is returned as it is.
std::string ResolveDevicePath(const std::string& name);
std::string ResolveDevicePath(const std::string& name, const PortRoots& roots);
// The mapping's path for a COM name in the roots' folder; empty without a folder or for a
// name that is not a COM name.
std::string ComMappingPath(const std::string& name, const PortRoots& roots);

struct ComMapping {
  std::string com;       // "COM4"
  std::string link;      // the mapping's own path
  std::string target;    // where it points
  bool present = false;  // the target exists
};
// The mappings in the roots' folder, sorted by COM number.
std::vector<ComMapping> ListComMappings(const PortRoots& roots);

struct SystemPort {
  std::string path;               // "/dev/ttyUSB0", "COM3"
  std::string driver;             // "ftdi_sio", or empty
  std::vector<std::string> byId;  // /dev/serial/by-id names leading to it
};
// The serial ports the system has, sorted. Legacy ttyS placeholders without a UART behind
// them are left out.
std::vector<SystemPort> ListSystemPorts(const PortRoots& roots);
// What an unmapped COM name opens on this OS, for the listing.
std::string UnmappedComTarget();

}  // namespace deze
