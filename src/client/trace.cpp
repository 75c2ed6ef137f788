/*
 * Writes time-stamped lines for frames and notes to a file or stderr. Frame and Note build their
 * text and hand it to Line, which adds the stamp, escapes control characters and writes the whole
 * line under the mutex, so that lines from several threads do not mix. Until Open has succeeded,
 * lines are dropped.
 */
#include "client/trace.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "client/describe.h"
#include "wire/text_escape.h"

namespace deze::client {

Trace::~Trace() {
  // stderr belongs to the process and stays open.
  if (m_file && m_owned) std::fclose(m_file);
}

bool Trace::Open(const std::string& where, std::string* error) {
  if (where == "-") {
    m_file = stderr;
    m_owned = false;
    return true;
  }
  m_file = std::fopen(where.c_str(), "w");
  if (!m_file) {
    *error = where + ": " + std::strerror(errno);
    return false;
  }
  m_owned = true;
  return true;
}

void Trace::Line(const std::string& text) {
  // Wall-clock time of day for matching other logs, and seconds since start for
  // reading intervals at a glance.
  const auto wall = std::chrono::system_clock::now();
  const auto sinceEpoch = wall.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
  // The part within the second: 12.345678 s gives 345678.
  const long micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count() % 1000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const double rel =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld %+10.6f ", tm.tm_hour, tm.tm_min,
                tm.tm_sec, micros, rel);
  // The stamp is made before the lock, so lines from two threads can land slightly out of time
  // order.
  std::lock_guard<std::mutex> lock(m_mu);
  if (!m_file) return;
  std::fputs(stamp, m_file);
  std::fputs(EscapeControls(text).c_str(), m_file);  // answers hold the unit's own text
  std::fputc('\n', m_file);
  // Flushed line by line, so the trace is not left in the buffer if the process dies.
  std::fflush(m_file);
}

void Trace::Frame(bool tx, const uint8_t* p, std::size_t n) {
  const Bytes f(p, p + n);
  const std::string code = CodeOf(p, n);
  const std::string words = tx ? DescribeRequest(f) : DescribeAnswer(DecodeAnswer(f));
  Line(std::string(tx ? "> " : "< ") + (code.empty() ? "????" : code) + " " + ToHex(f) + " | " +
       words);
}

void Trace::Note(const std::string& text) { Line("# " + text); }

}  // namespace deze::client
