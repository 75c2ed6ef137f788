// Port names in one place: COM names and their numbers, the folder that maps COM names to
// devices, where a name leads on this OS, and the serial ports the system has. The driver,
// dezectl and deze-sim all ask here. The listing and the resolution are per OS
// (port_list_posix.cpp, port_list_win32.cpp); the rest is shared.
#pragma once

#include <cstdint>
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

// A unit behind a network serial server: "tcp://HOST:PORT" (a raw byte stream; "socket://"
// means the same) or "rfc2217://HOST:PORT" (Telnet with the COM-PORT-OPTION). HOST is a
// name, an IPv4 address or a bracketed IPv6 address.
struct NetAddress {
  enum class Kind { Tcp, Rfc2217 };
  Kind kind = Kind::Tcp;
  std::string host;
  uint16_t port = 0;
};
// True for any "scheme://..." text: a port name that is meant as a URL, good or not.
bool IsNetUrl(std::string_view name);
// False with *error set (one line, naming the URL) for a malformed URL, an unknown scheme
// or a port outside 1 to 65535.
bool ParseNetUrl(std::string_view url, NetAddress* out, std::string* error);

// Where a name leads: a mapped COM name to its mapping, an unmapped one to the OS's own
// device for it; anything else (a path or a URL) is returned as it is. A mapping is a
// symbolic link to a device, or a small regular file whose first line is the target
// (a URL such as "rfc2217://host:2217", or a device path).
std::string ResolveDevicePath(const std::string& name);
std::string ResolveDevicePath(const std::string& name, const PortRoots& roots);
// The mapping's path for a COM name in the roots' folder; empty without a folder or for a
// name that is not a COM name.
std::string ComMappingPath(const std::string& name, const PortRoots& roots);

struct ComMapping {
  std::string com;       // "COM4"
  std::string link;      // the mapping's own path
  std::string target;    // where it points: a device path or a URL
  bool present = false;  // the target exists (a URL counts as present: it is not dialled)
  bool url = false;      // the target is a URL
  std::string note;      // why the entry is skipped (a FIFO, a first line too long); else empty
};

// A mapping file holds one short line: no more than this is read of it.
constexpr std::size_t kMappingFileLimit = 4096;
// What a regular mapping file holds: its first line, trimmed, as the target. A file that
// is not a regular one (a FIFO is never opened for reading), cannot be read, or whose
// first line is longer than kMappingFileLimit gives an empty target and a note why.
struct MappingFileText {
  std::string target;
  std::string note;
};
MappingFileText ReadMappingFile(const std::string& path);
// The target in the first bytes of a mapping file; `whole` when they are the whole file.
MappingFileText MappingTarget(std::string_view head, bool whole);
// The mappings in the roots' folder, sorted by COM number. Nothing in the folder is opened
// but regular files; other entries (FIFOs, sockets, folders) are listed with a note.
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
