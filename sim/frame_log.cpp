/*
 * Writes a trace file with one stamped entry per call, in seconds since the origin given to Open.
 * Frame and Event pass their text to Line, which does the printing; Line, Open and Close share one
 * mutex, and entries are dropped while no file is open.
 */
#include "frame_log.h"

#include <cerrno>
#include <cstring>

namespace deze::sim {

bool FrameLog::Open(const std::string& path, TimePoint origin, std::string* error) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_file) std::fclose(m_file);
  m_file = std::fopen(path.c_str(), "w");
  if (!m_file) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  m_origin = origin;
  return true;
}

void FrameLog::Close() {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
}

void FrameLog::Frame(std::string_view direction, const Bytes& bytes, std::string_view note) {
  std::string text = ToHex(bytes);
  if (!note.empty()) text += " [" + std::string(note) + "]";
  // Must be called without m_mu held, since Line locks it and the mutex is not recursive.
  Line(direction, text);
}

void FrameLog::Event(std::string_view text) { Line("--", text); }

void FrameLog::Line(std::string_view tag, std::string_view text) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (!m_file) return;
  const double seconds = std::chrono::duration<double>(Clock::now() - m_origin).count();
  std::fprintf(m_file, "%11.6f %.*s %.*s\n", seconds, static_cast<int>(tag.size()), tag.data(),
               static_cast<int>(text.size()), text.data());
  // Keeps the trace on file up to the last entry even if the process dies.
  std::fflush(m_file);
}

}  // namespace deze::sim
