/*
 * Recognises COM names and network URLs from their text alone, and finds what COM names map to
 * through a folder of links and small files. ComNumber decides what counts as a COM name; the
 * mapping path, the folder listing and its order all rest on it. Reading a mapping file is left to
 * the platform's code, which hands the bytes back to MappingTarget for the target to be cut out.
 */
#include "link/port_names.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace deze {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxComNumber = 256 * 256;  // beyond any OS's port numbers

const char* SpecialFileName(fs::file_type t) {
  switch (t) {
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::directory:
      return "a folder";
    default:
      return "a special file";
  }
}

}  // namespace

// Returns 0 for text that is no COM name and -1 for a COM name with an unusable number, so callers
// can tell a path from a dead end: "com04" gives 4, "COM0" gives -1, "COM4x" gives 0.
int ComNumber(std::string_view name) {
  if (name.substr(0, 4) == "\\\\.\\") name.remove_prefix(4);
  if (name.size() < 4) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[static_cast<std::size_t>(i)])) != "COM"[i])
      return 0;
  long n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
    // Stopping one past the limit keeps a long run of digits from overflowing, while the number
    // still reads as too large.
    n = std::min<long>(n * 10 + (name[i] - '0'), kMaxComNumber + 1);
  }
  return (n == 0 || n > kMaxComNumber) ? -1 : static_cast<int>(n);
}

std::string ComName(int n) { return "COM" + std::to_string(n); }

bool IsNetUrl(std::string_view name) {
  const auto at = name.find("://");
  return at != std::string_view::npos && at > 0 &&
         std::all_of(name.begin(), name.begin() + static_cast<long>(at),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

namespace {

bool IsIpv4Text(std::string_view s) {
  int parts = 0;
  for (std::size_t start = 0;; ++parts) {
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view part = s.substr(start, dot - start);
    // The length and digit checks come first, so std::stoi gets one to three digits and cannot
    // throw.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    if (dot == s.size()) return parts == 3;
    start = dot + 1;
  }
}

// Groups of one to four hex digits between colons; false for an empty group. *count gets
// how many; an empty string has none.
bool HexGroups(std::string_view s, int* count) {
  *count = 0;
  if (s.empty()) return true;
  for (std::size_t start = 0;; ++*count) {
    const std::size_t colon = std::min(s.find(':', start), s.size());
    const std::string_view g = s.substr(start, colon - start);
    if (g.empty() || g.size() > 4 || !std::all_of(g.begin(), g.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c));
        }))
      return false;
    if (colon == s.size()) {
      // Returning here skips the loop's own increment, so the last group is counted by hand.
      ++*count;
      return true;
    }
    start = colon + 1;
  }
}

// An IPv6 address as text: eight groups, or fewer with one "::" in place of the rest, the
// last two of them possibly written as an IPv4 address.
bool IsIpv6Text(std::string_view s) {
  int groups = 0;
  if (const std::size_t dot = s.find('.'); dot != std::string_view::npos) {
    const std::size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon > dot || !IsIpv4Text(s.substr(colon + 1)))
      return false;
    // An IPv4 tail fills 32 bits, the room of two 16-bit groups.
    groups = 2;
    // Keep a "::" before the IPv4 part; drop a single colon.
    s = colon > 0 && s[colon - 1] == ':' ? s.substr(0, colon + 1) : s.substr(0, colon);
    if (s.empty()) return false;
  }
  const std::size_t gap = s.find("::");
  int left = 0, right = 0;
  if (gap == std::string_view::npos) return HexGroups(s, &left) && groups + left == 8;
  return HexGroups(s.substr(0, gap), &left) && HexGroups(s.substr(gap + 2), &right) &&
         groups + left + right <= 7;
}

}  // namespace

// On failure *error gets the reason and *out keeps its old value, as the address is built in a
// local first.
bool ParseNetUrl(std::string_view url, NetAddress* out, std::string* error) {
  const std::string quoted = "'" + std::string(url) + "'";
  auto fail = [&](const std::string& why) {
    *error = "malformed URL " + quoted + ": " + why +
             " (expected tcp://HOST:PORT or rfc2217://HOST:PORT)";
    return false;
  };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail("no scheme");
  std::string scheme(url.substr(0, sep));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  NetAddress a;
  if (scheme == "tcp" || scheme == "socket") {
    a.kind = NetAddress::Kind::Tcp;
  } else if (scheme == "rfc2217") {
    a.kind = NetAddress::Kind::Rfc2217;
  } else {
    *error = "unknown URL scheme '" + scheme + "' in " + quoted +
             " (tcp:// and rfc2217:// are understood)";
    return false;
  }
  std::string_view rest = url.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("unclosed '['");
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return fail("no port");
    port = rest.substr(1);
    if (!IsIpv6Text(a.host)) return fail("bad IPv6 address");
  } else {
    // An IPv6 address without brackets is split at its last colon and then refused, since ':' is
    // not allowed in the host.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("no port");
    a.host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
    if (a.host.empty()) return fail("no host");
    const bool hostOk = std::all_of(a.host.begin(), a.host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
    if (!hostOk) return fail("the host may hold only letters, digits, '.', '-' and '_'");
  }
  // Nine digits fit even a 32-bit long, so std::stol cannot overflow before the range check.
  if (port.empty() || port.size() > 9 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("the port must be a number");
  const long n = std::stol(std::string(port));
  if (n < 1 || n > 65535) {
    *error = "port " + std::to_string(n) + " in " + quoted + " is outside 1 to 65535";
    return false;
  }
  a.port = static_cast<uint16_t>(n);
  *out = a;
  return true;
}

// `whole` says that `head` reaches the end of the file. Without it and without a newline, the
// target might be cut short, so a note is returned instead.
MappingFileText MappingTarget(std::string_view head, bool whole) {
  const auto end = head.find('\n');
  if (end == std::string_view::npos && !whole)
    return {{}, "its first line is longer than " + std::to_string(kMappingFileLimit) + " bytes"};
  const std::string_view line = head.substr(0, end);
  // Trimming '\r' lets files with CRLF line ends work.
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = line.find_last_not_of(" \t\r");
  return {std::string(line.substr(first, last - first + 1)), {}};
}

// The path is built from the number, not the spelling, so "com4" and "COM04" both lead to the
// entry "COM4". Whether that entry exists is for the caller to check.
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
    // symlink_status looks at the entry itself; following the link would report its target's type
    // and hide the mapping.
    const fs::file_type type = e.symlink_status(lec).type();
    if (type == fs::file_type::symlink) {
      m.target = fs::read_symlink(e.path(), lec).string();
      // exists() follows the link, so a dangling one is still listed, with present false.
      m.present = fs::exists(e.path(), lec);
    } else if (type == fs::file_type::regular) {
      const MappingFileText text = ReadMappingFile(m.link);
      m.target = text.target;
      m.note = text.note;
      m.url = IsNetUrl(m.target);
      // A URL counts as present without any attempt to connect.
      m.present = m.url || (!m.target.empty() && fs::exists(m.target, lec));
    } else if (type == fs::file_type::character) {
      m.target = m.link;  // a device node in the folder is opened as it is
      m.present = true;
    } else {
      m.note = std::string(SpecialFileName(type)) + " is not a mapping";
    }
    out.push_back(m);
  }
  // Ordered by number, as text order would put COM10 before COM2.
  std::sort(out.begin(), out.end(), [](const ComMapping& a, const ComMapping& b) {
    return ComNumber(a.com) < ComNumber(b.com);
  });
  return out;
}

}  // namespace deze
