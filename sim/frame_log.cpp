#include "frame_log.h"

#include <cerrno>
#include <cstring>

namespace deze::sim {

bool FrameLog::Open(const std::string& path, TimePoint origin, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  origin_ = origin;
  return true;
}

void FrameLog::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void FrameLog::Frame(std::string_view direction, const Bytes& bytes, std::string_view note) {
  std::string text = ToHex(bytes);
  if (!note.empty()) text += " [" + std::string(note) + "]";
  Line(direction, text);
}

void FrameLog::Event(std::string_view text) { Line("--", text); }

void FrameLog::Line(std::string_view tag, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - origin_).count();
  std::fprintf(file_, "%11.6f %.*s %.*s\n", seconds, static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(text.size()), text.data());
  std::fflush(file_);
}

}  // namespace deze::sim
