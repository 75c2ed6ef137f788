// Port names on POSIX: COM names map through the mapping folder, else to /dev/ttyS<n-1>;
// the system's serial ports are the tty devices with a driver behind them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "link/port_names.h"

namespace deze {

namespace fs = std::filesystem;

namespace {

// Name prefixes of serial devices: on-board UARTs, USB adapters, CDC-ACM, SoC UARTs,
// Bluetooth serial.
constexpr const char* kSerialPrefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "ttyXRUSB",
                                           "ttymxc", "rfcomm"};

bool HasSerialPrefix(const std::string& name) {
  for (const char* p : kSerialPrefixes) {
    const std::string prefix(p);
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        std::isdigit(static_cast<unsigned char>(name[prefix.size()])))
      return true;
  }
  return false;
}

std::string ReadFirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The driver behind a tty's device. Newer kernels put generic serial-base "port" and
// "ctrl" devices between the tty and the UART: look past them.
std::string DriverOf(const fs::path& device) {
  std::error_code ec;
  fs::path at = fs::canonical(device, ec);
  if (ec) return {};
  for (int up = 0; up < 3 && !at.empty(); ++up, at = at.parent_path()) {
    const fs::path driver = fs::canonical(at / "driver", ec);
    if (ec) continue;
    if (driver.parent_path().parent_path().filename() == "serial-base") continue;
    return driver.filename().string();
  }
  return {};
}

}  // namespace

PortRoots SystemPortRoots() {
  PortRoots r;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  }
  if (!base.empty()) r.mappings = base + "/deze/ports";
  return r;
}

MappingFileText ReadMappingFile(const std::string& path) {
  // Non-blocking, so that a FIFO put in the mapping's place cannot hold the open; not
  // through a link, which is a device mapping and never read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {{}, std::string("cannot read it: ") + std::strerror(errno)};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{}, "not a regular file"};
  }
  std::string head(kMappingFileLimit, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return MappingTarget(head, got < kMappingFileLimit || st.st_size <= static_cast<off_t>(got));
}

std::string ResolveDevicePath(const std::string& name, const PortRoots& roots) {
  const int n = ComNumber(name);
  if (n == 0) return name;  // not a COM name: a path already
  if (n < 0) return {};     // COM0 and the like lead nowhere
  const std::string link = ComMappingPath(name, roots);
  struct stat st {};
  if (!link.empty() && lstat(link.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return link;
    // A file that could not give a target is opened as it is: the open's error names it.
    const MappingFileText text = ReadMappingFile(link);
    return text.note.empty() ? text.target : link;
  }
  return roots.dev + "/ttyS" + std::to_string(n - 1);
}

std::vector<SystemPort> ListSystemPorts(const PortRoots& roots) {
  std::vector<SystemPort> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(roots.dev, ec)) {
    const std::string name = e.path().filename().string();
    if (!HasSerialPrefix(name)) continue;
    const fs::path sys = fs::path(roots.sysTty) / name;
    std::error_code sec;
    if (!fs::exists(sys / "device", sec)) continue;  // no hardware behind the name
    // Legacy ttyS names exist for every possible UART; type 0 means none is there.
    if (name.compare(0, 4, "ttyS") == 0 && fs::exists(sys / "type", sec) &&
        ReadFirstLine(sys / "type") == "0")
      continue;
    SystemPort p;
    p.path = e.path().string();
    p.driver = DriverOf(sys / "device");
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(),
            [](const SystemPort& a, const SystemPort& b) { return a.path < b.path; });

  const fs::path byId = fs::path(roots.dev) / "serial" / "by-id";
  if (fs::is_directory(byId, ec)) {
    for (const auto& e : fs::directory_iterator(byId, ec)) {
      std::error_code cec;
      const fs::path target = fs::weakly_canonical(e.path(), cec);
      if (cec) continue;
      for (SystemPort& p : out) {
        std::error_code pec;
        if (fs::weakly_canonical(p.path, pec) == target && !pec) p.byId.push_back(e.path().string());
      }
    }
    for (SystemPort& p : out) std::sort(p.byId.begin(), p.byId.end());
  }
  return out;
}

std::string UnmappedComTarget() { return "/dev/ttyS<n-1>"; }

}  // namespace deze
