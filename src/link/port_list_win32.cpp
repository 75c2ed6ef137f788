// Port names on Windows: the system names its serial ports itself (COM1, COM4, ...), so
// there is no mapping folder; the ports are the COMn among its DOS device names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "link/port_names.h"

namespace deze {

namespace {

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// Every DOS device name, or the target of one: a list of strings ending in an empty one.
std::vector<wchar_t> QueryDosDevices(const wchar_t* name) {
  std::vector<wchar_t> buf(16384);
  for (;;) {
    if (QueryDosDeviceW(name, buf.data(), static_cast<DWORD>(buf.size())) != 0) return buf;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() > (1u << 22)) return {};
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

PortRoots SystemPortRoots() { return PortRoots{}; }

std::string ResolveDevicePath(const std::string& name, const PortRoots&) { return name; }

// Only for a mapping folder given explicitly: the system's roots have none.
MappingFileText ReadMappingFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, "cannot read it"};
  std::string head(kMappingFileLimit + 1, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const bool whole = head.size() <= kMappingFileLimit;
  if (!whole) head.resize(kMappingFileLimit);
  return MappingTarget(head, whole);
}

std::vector<SystemPort> ListSystemPorts(const PortRoots&) {
  std::vector<std::pair<int, SystemPort>> found;
  const std::vector<wchar_t> names = QueryDosDevices(nullptr);
  for (const wchar_t* p = names.data(); !names.empty() && *p; p += std::wcslen(p) + 1) {
    const std::wstring name(p);
    const int n = ComNumber(Narrow(name));
    if (n <= 0) continue;
    SystemPort port;
    port.path = Narrow(name);
    const std::vector<wchar_t> target = QueryDosDevices(name.c_str());
    if (!target.empty()) port.driver = Narrow(target.data());
    found.emplace_back(n, port);
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SystemPort> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::string UnmappedComTarget() { return "\\\\.\\COMn itself"; }

}  // namespace deze
