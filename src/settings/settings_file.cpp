#include "settings/settings_file.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#if !defined(_WIN32)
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

}  // namespace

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
  static std::atomic<unsigned> counter{0};
  const fs::path target(path);
  fs::path temp = target;
  temp += ".tmp" + std::to_string(counter++);
#if !defined(_WIN32)
  temp += "-" + std::to_string(::getpid());
#endif

  const std::string text = FormatSettings(v);
  std::FILE* f = std::fopen(temp.string().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fflush(f) == 0 && ok;
#if !defined(_WIN32)
  // On disk before the rename makes it the file.
  ok = ::fsync(::fileno(f)) == 0 && ok;
#endif
  ok = std::fclose(f) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(temp, target, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace deze
