// Optional trace of the line: one text line per frame or event, with the time since the
// simulator started, the direction and the bytes in hex.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "wire/frame.h"
#include "unit_model.h"

namespace deze::sim {

class FrameLog {
 public:
  ~FrameLog() { Close(); }

  // Starts a new log file (truncating an old one). False with *error set on failure.
  bool Open(const std::string& path, TimePoint origin, std::string* error);
  void Close();

  // "   1.234567 RX AA 47 ..." ; note, when given, follows in brackets.
  void Frame(std::string_view direction, const Bytes& bytes, std::string_view note = {});
  // "   1.234567 -- text"
  void Event(std::string_view text);

 private:
  void Line(std::string_view tag, std::string_view text);

  std::mutex m_mu;
  std::FILE* m_file = nullptr;
  TimePoint m_origin{};
};

}  // namespace deze::sim
