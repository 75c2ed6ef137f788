#include "link/port_names.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace deze {

namespace fs = std::filesystem;

namespace {
constexpr int kMaxComNumber = 256 * 256;  // beyond any OS's port numbers
}

int ComNumber(std::string_view name) {
  if (name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
  if (name.size() < 4) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[static_cast<std::size_t>(i)])) != "COM"[i])
      return 0;
  long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    n = std::min<long>(n * 10 + (name[i] - '0'), kMaxComNumber + 1);
  }
  return (n == 0 || n > kMaxComNumber) ? -1 : static_cast<int>(n);
}

std::string ComName(int n) { return "COM" + std::to_string(n); }

std::string ComMappingPath(const std::string& name, const PortRoots& roots) {
  const int n = ComNumber(name);
  if (n <= 0 || roots.mappings.empty()) return {};
  return (fs::path(roots.mappings) / ComName(n)).string();
}

std::string ResolveDevicePath(const std::string& name) {
  return ResolveDevicePath(name, SystemPortRoots());
}

std::vector<ComMapping> ListComMappings(const PortRoots& roots) {
  std::vector<ComMapping> out;
  std::error_code ec;
  if (roots.mappings.empty() || !fs::is_directory(roots.mappings, ec)) return out;
  for (const auto& e : fs::directory_iterator(roots.mappings, ec)) {
    const std::string name = e.path().filename().string();
    // Only the canonical spelling: "com4" or "COM04" would shadow nothing the program opens.
    if (ComNumber(name) <= 0 || name != ComName(ComNumber(name))) continue;
    ComMapping m;
    m.com = name;
    m.link = e.path().string();
    std::error_code lec;
    m.target = e.is_symlink(lec) ? fs::read_symlink(e.path(), lec).string() : m.link;
    m.present = fs::exists(e.path(), lec);
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const ComMapping& a, const ComMapping& b) {
    return ComNumber(a.com) < ComNumber(b.com);
  });
  return out;
}

}  // namespace deze
