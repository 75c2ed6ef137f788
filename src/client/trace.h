// --trace: every frame both ways, time-stamped, in hex and in words. Written from the
// receive thread and the sending threads alike.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "wire/frame.h"

namespace deze::client {

class Trace {
 public:
  Trace() = default;
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // "-" is stderr, so that a trace never mixes with results on stdout. False with
  // *error set when the file cannot be created.
  bool Open(const std::string& where, std::string* error);
  bool IsOpen() const { return m_file != nullptr; }

  // tx: a request we wrote; otherwise an answer or report that arrived.
  void Frame(bool tx, const uint8_t* p, std::size_t n);
  // A line of its own ("# ..."), e.g. the port being opened or a frame given up.
  void Note(const std::string& text);

 private:
  void Line(const std::string& text);

  std::mutex m_mu;
  FILE* m_file = nullptr;
  bool m_owned = false;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

}  // namespace deze::client
