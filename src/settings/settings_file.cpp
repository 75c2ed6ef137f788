#include "settings/settings_file.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "settings/number_text.h"

namespace deze {

namespace {

// The file is two short lines; a larger one is read only this far.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// scanf's ", " between fields: a literal comma, then any white space.
bool Separator(std::string_view text, std::size_t* pos) {
  if (*pos >= text.size() || text[*pos] != ',') return false;
  ++*pos;
  SkipSpace(text, pos);
  return true;
}

// A link that points at a link, and so on, is followed this many times at most.
constexpr int kMaxLinkHops = 40;

// The permission bits decide, not only the process's rights: root may write anywhere, yet
// a file or directory without any write bit is treated as write-protected.
bool Writable(const std::filesystem::path& p) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::perms perms = fs::status(p, ec).permissions();
  if (ec) return false;
  const fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if ((perms & write) == fs::perms::none) return false;
#if !defined(_WIN32)
  return ::access(p.c_str(), W_OK) == 0;
#else
  return true;
#endif
}

// What a replaced file must keep: its mode and owner, and its being the only name.
struct FileIdentity {
#if !defined(_WIN32)
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
#endif
  std::filesystem::perms perms{};
};

bool IdentityOf(const std::filesystem::path& p, FileIdentity* id) {
  std::error_code ec;
  id->perms = std::filesystem::status(p, ec).permissions();
  if (ec) return false;
#if !defined(_WIN32)
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_nlink != 1) return false;
  id->mode = st.st_mode & 07777;
  id->uid = st.st_uid;
  id->gid = st.st_gid;
#else
  if (std::filesystem::hard_link_count(p, ec) != 1 || ec) return false;
#endif
  return true;
}

// Writes, flushes and closes f; true when every step succeeded.
bool FinishWrite(std::FILE* f, const std::string& text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
#if !defined(_WIN32)
  ok = ::fsync(::fileno(f)) == 0 && ok;
#endif
  return std::fclose(f) == 0 && ok;
}

// A temporary file beside target, given the old file's mode and owner (when there is an
// old file), renamed over target once it is complete: a crash or a full disk leaves the old
// file or the new one, never half of one. False, with no temporary left, on any failure.
bool ReplaceWith(const std::filesystem::path& target, const std::string& text,
                 const FileIdentity* keep) {
  namespace fs = std::filesystem;
  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp" + std::to_string(counter++);
#if !defined(_WIN32)
  temp += "-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  if (keep) {
    ok = ::fchmod(fd, keep->mode) == 0;
    if (ok && (keep->uid != ::geteuid() || keep->gid != ::getegid()))
      ok = ::fchown(fd, keep->uid, keep->gid) == 0;
  }
  std::FILE* f = ok ? ::fdopen(fd, "wb") : nullptr;
  if (!f) ::close(fd);
#else
  std::FILE* f = std::fopen(temp.string().c_str(), "wb");
  bool ok = f != nullptr;
#endif
  ok = f && FinishWrite(f, text) && ok;
  std::error_code ec;
#if defined(_WIN32)
  if (ok && keep) fs::permissions(temp, keep->perms, ec);
  ok = ok && !ec;
#endif
  if (ok) fs::rename(temp, target, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

// Truncates and rewrites the existing file itself: its inode, mode and owner stay.
bool WriteInPlace(const std::filesystem::path& target, const std::string& text) {
  std::FILE* f = std::fopen(target.string().c_str(), "wb");
  return f && FinishWrite(f, text);
}

// The line that starts after the line end at *eol, without its end (a CR before the LF
// dropped); *eol moves to the LF that ends it, npos when it is the last.
std::string_view NextLine(std::string_view text, std::size_t* eol) {
  const std::size_t start = *eol + 1;
  *eol = text.find('\n', start);
  std::string_view line =
      text.substr(start, *eol == std::string_view::npos ? text.npos : *eol - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Takes prefix off the front of *line; false (and *line as it was) when it does not start so.
bool TakePrefix(std::string_view* line, std::string_view prefix) {
  if (line->substr(0, prefix.size()) != prefix) return false;
  line->remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool MeterQueryOk(std::string_view query) {
  if (query.empty() || query.size() > kMaxMeterQuery) return false;
  if (query.front() == ' ' || query.back() == ' ') return false;
  for (const char c : query)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

const char* SavedMeterUnitName(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "dbm") return "dBm";
  if (lower == "w") return "W";
  return nullptr;
}

void ParseSettings(std::string_view text, SettingsValues* v) {
  std::size_t pos = 0;

  // Line 1: "%d, %d, %d, %d, %d, %d\n"
  int32_t* const ints[] = {&v->portIndex,       &v->mode,     &v->sweepCycles,
                           &v->sweepSpeedIndex, &v->wlStepPm, &v->dwellMs};
  for (std::size_t i = 0; i < std::size(ints); ++i) {
    if (i > 0 && !Separator(text, &pos)) break;
    if (!ScanInt(text, &pos, ints[i])) break;
    if (i + 1 == std::size(ints)) SkipSpace(text, &pos);
  }

  // Line 2: "%lf, %f, %f, %f\n", from where line 1 stopped.
  if (!ScanDouble(text, &pos, &v->targetWlNm)) return;
  float* const reals[] = {&v->sweepStartNm, &v->sweepStopNm, &v->sweepStepNm};
  for (float* f : reals) {
    if (!Separator(text, &pos)) return;
    if (!ScanFloat(text, &pos, f)) return;
  }

  // Line 3, when there is one: the rest of line 2 is skipped.
  std::size_t eol = text.find('\n', pos);
  if (eol == std::string_view::npos) return;
  std::string_view line = NextLine(text, &eol);
  if (!TakePrefix(&line, kMeterLinePrefix)) return;
  if (line.size() > kMaxSavedMeterAddress) return;
  for (const char c : line)
    if (c < 0x20 || c > 0x7e) return;
  v->meterAddress = std::string(line);

  // The meter's query and unit, on the lines right after it; a line of neither ends them.
  bool haveQuery = false, haveUnit = false;
  while (eol != std::string_view::npos) {
    line = NextLine(text, &eol);
    if (!haveQuery && TakePrefix(&line, kMeterQueryLinePrefix)) {
      haveQuery = true;
      if (MeterQueryOk(line)) v->meterQuery = std::string(line);
    } else if (!haveUnit && TakePrefix(&line, kMeterUnitLinePrefix)) {
      haveUnit = true;
      if (const char* unit = SavedMeterUnitName(line)) v->meterUnit = unit;
    } else {
      return;
    }
  }
}

std::string FormatSettings(const SettingsValues& v) {
  std::string s;
  const int32_t ints[] = {v.portIndex,       v.mode,     v.sweepCycles,
                          v.sweepSpeedIndex, v.wlStepPm, v.dwellMs};
  for (std::size_t i = 0; i < std::size(ints); ++i) {
    if (i > 0) s += ", ";
    s += FormatInt(ints[i]);
  }
  s += "\r\n";
  const double reals[] = {v.targetWlNm, v.sweepStartNm, v.sweepStopNm, v.sweepStepNm};
  for (std::size_t i = 0; i < std::size(reals); ++i) {
    if (i > 0) s += ", ";
    s += FormatFixed(reals[i], 3);
  }
  s += "\r\n";
  if (v.meterAddress.empty()) return s;
  s += kMeterLinePrefix + v.meterAddress + "\r\n";
  if (v.meterQuery != kDefaultSavedMeterQuery && MeterQueryOk(v.meterQuery))
    s += kMeterQueryLinePrefix + v.meterQuery + "\r\n";
  const char* unit = SavedMeterUnitName(v.meterUnit);
  if (unit && std::string_view(unit) != kDefaultSavedMeterUnit)
    s += std::string(kMeterUnitLinePrefix) + unit + "\r\n";
  return s;
}

std::string SettingsPath(const std::string& workDir) {
  return (std::filesystem::path(workDir) / kSettingsFileName).string();
}

bool LoadSettingsFile(const std::string& path, SettingsValues* v) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  text.resize(kMaxFileBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  ParseSettings(text, v);
  return true;
}

bool SaveSettingsFile(const std::string& path, const SettingsValues& v) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A link is written through: the file it names is the one saved, the link stays.
  fs::path target(path);
  for (int hops = 0; hops < kMaxLinkHops && fs::is_symlink(target, ec); ++hops) {
    const fs::path to = fs::read_symlink(target, ec);
    if (ec) return false;
    target = to.is_absolute() ? to : target.parent_path() / to;
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string text = FormatSettings(v);

  const fs::file_status st = fs::status(target, ec);
  if (!fs::exists(st)) {
    // A new file: only a writable directory can hold it.
    if (!Writable(dir)) return false;
    return ReplaceWith(target, text, nullptr);
  }
  if (!fs::is_regular_file(st) || !Writable(target)) return false;
  // Replacing the file must change nothing but its bytes; where it would (a read-only
  // directory, another owner, more than one name), the file is rewritten in place.
  FileIdentity id;
  if (Writable(dir) && IdentityOf(target, &id) && ReplaceWith(target, text, &id)) return true;
  return WriteInPlace(target, text);
}

}  // namespace deze
