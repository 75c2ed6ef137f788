/*
 * Sends requests to the unit over the serial port and pairs each with the answer that carries its
 * code. A tap on the port sees the traffic both ways: sent frames are counted by code, received
 * ones go into m_frames, and both are traced if there is a trace. Exchange() sends through the
 * session, then searches m_frames for the answer, and turns whatever went wrong into a Failure
 * with an exit code and a text. ParsePort() prepares the port settings that the constructor takes.
 */
#include "unit_link.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "exit_codes.h"

namespace deze::cli {

namespace {

std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

// 4 for "COM4" in any case; 0 when the name is not a COM name; -1 for "COM0".
int ComNumberOf(const std::string& s) {
  // Anything but digits after "COM" gives 0, so "COM4x" is treated as a device name. The limit is
  // tested before each multiplication, which keeps n at 1000009 or less and the cast to int within
  // range.
  if (s.size() < 4) return 0;
  for (int i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != "COM"[i]) return 0;
  long n = 0;
  for (std::size_t i = 3; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i])) || n > 100000) return 0;
    n = n * 10 + (s[i] - '0');
  }
  return n == 0 ? -1 : static_cast<int>(n);
}

}  // namespace

// Works on a local PortSpec and copies it to *out at the end, so *out is untouched when the
// argument is refused.
bool ParsePort(const std::string& arg, int baud, PortSpec* out, std::string* error) {
  if (arg.empty()) {
    *error = "--port needs a COM name or a device path";
    return false;
  }
  PortSpec p;
  p.name = arg;
  p.link.baudRate = baud;
  const int com = ComNumberOf(arg);
  if (com < 0) {
    *error = "COM port numbers start at 1";
    return false;
  }
  if (com > 0) {
    // The index counts from 0: COM4 becomes 3.
    p.link.portIndex = com - 1;
  } else if (arg.find('/') == std::string::npos) {
    // A bare name such as ttyUSB0 is tried under /dev first and kept as typed when nothing is
    // there.
    struct stat st {};
    const std::string dev = "/dev/" + arg;
    p.link.path = ::stat(dev.c_str(), &st) == 0 ? dev : arg;
  } else {
    p.link.path = arg;
  }
  *out = p;
  return true;
}

UnitLink::UnitLink(const PortSpec& port, CliPrompter& prompter, StopToken& stop, Trace* trace)
    : m_port(port),
      m_stop(stop),
      m_trace(trace),
      m_frames(stop),
      m_session(prompter) {
  m_session.m_link = port.link;
  // Set before the port opens: the receive thread reads it without a lock.
  m_session.m_serial.m_tap = [this](bool tx, const uint8_t* p, std::size_t n) {
    if (m_trace) m_trace->Frame(tx, p, n);
    if (tx) {
      // SentCount() reads the same map, possibly from another thread, hence the lock.
      std::lock_guard<std::mutex> lock(m_sentMu);
      ++m_sent[CodeOf(p, n)];
    } else {
      m_frames.Push(p, n);
    }
  };
  if (m_trace) {
    m_session.m_serial.m_settings = port.link;
    m_trace->Note("port " + port.name + " (" + m_session.m_serial.DevicePath() + "), " +
                  std::to_string(port.link.baudRate) + " baud");
  }
}

UnitLink::~UnitLink() { Close(); }

void UnitLink::Close() {
  // Asked before closing, so that a Close() followed by the destructor leaves one note in the
  // trace, not two.
  const bool wasOpen = m_session.m_serial.IsOpen();
  m_session.m_serial.Close();
  if (m_trace && wasOpen) m_trace->Note("port closed");
}

void UnitLink::SetAnswerWait(std::chrono::milliseconds w) {
  m_answerWait = std::max(w, std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout));
}

int UnitLink::SentCount(const std::string& code) const {
  std::lock_guard<std::mutex> lock(m_sentMu);
  const auto it = m_sent.find(code);
  return it == m_sent.end() ? 0 : it->second;
}

bool UnitLink::Lost() const {
  const SerialPort& s = m_session.m_serial;
  // A closed port alone is not a lost one; the last error must also say that the device is gone.
  return !s.IsOpen() && s.LastError().kind == LinkError::Gone;
}

Failure UnitLink::LostFailure() const {
  return {kExitLink, "the port vanished: " + m_session.m_serial.LastError().text};
}

// Words a failed send. For a failed write or a timeout Lost() is asked first, so a vanished port
// is named as the cause rather than its symptom. Outcomes that are not failures give kExitOk and
// an empty text.
Failure UnitLink::OutcomeFailure(SendOutcome o, const std::string& code) const {
  const std::string& os = m_session.m_serial.LastError().text;
  switch (o) {
    case SendOutcome::OpenFailed:
      return {kExitLink, "cannot open the port: " + os};
    case SendOutcome::WriteFailed:
      if (Lost()) return LostFailure();
      return {kExitLink, "cannot write to the port: " + os};
    case SendOutcome::Dropped:
      return {kExitLink, "request " + code + " not sent: the link is busy reporting an error"};
    case SendOutcome::GaveUp:
      return {kExitFraming, "the answer to " + code + " was cut short (incomplete frame)"};
    case SendOutcome::TimedOut:
      if (Lost()) return LostFailure();
      return {kExitNoAnswer, "no answer to " + code + " within " + Seconds(m_answerWait)};
    default:
      return {kExitOk, ""};
  }
}

std::optional<Failure> UnitLink::AnswerFailure(const DecodedAnswer& a) {
  switch (a.kind) {
    case AnswerKind::StatusError:
      return Failure{kExitUnitError,
                     "the unit answered " + a.code + " with status " + std::to_string(a.status) +
                         (a.statusText.empty() ? std::string() : ": " + a.statusText)};
    case AnswerKind::ChecksumError:
      return Failure{kExitFraming, "the answer to " + a.code + " has a bad checksum"};
    case AnswerKind::Truncated:
      return Failure{kExitFraming, "the answer to " + a.code + " is too short for its data"};
    default:
      return std::nullopt;
  }
}

ExchangeResult UnitLink::Exchange(const Bytes& request, bool interruptible) {
  using Clock = std::chrono::steady_clock;
  const std::string code = CodeOf(request.data(), request.size());
  ExchangeResult r;
  // Marked before sending, so that an answer arriving before the search starts is still found.
  uint64_t from = m_frames.End();
  // The clock starts before the request goes out, so the time spent inside Request() counts
  // against the wait.
  const auto deadline = Clock::now() + m_answerWait;
  // The power reading goes out without waiting, as the window sends it; its answer is
  // awaited below like any other.
  const SendOutcome o = m_session.Request(request, code != "LSPW");
  switch (o) {
    case SendOutcome::Sent:
    case SendOutcome::Answered:
      break;
    case SendOutcome::TimedOut:
      if (Lost() || Clock::now() >= deadline) {
        r.failure = OutcomeFailure(o, code);
        return r;
      }
      break;  // a late answer is still taken until the longer wait ends
    default:
      r.failure = OutcomeFailure(o, code);
      return r;
  }
  // The transaction took the first frame that came, which may be an unrequested sweep
  // report: look for the answer with our code. Waited in slices, so that a vanished
  // device ends the wait at once rather than at the deadline.
  constexpr auto kSlice = std::chrono::milliseconds(250);
  std::optional<Bytes> f;
  // Each slice ends at the deadline if that is nearer: with 100 ms left it waits 100 ms, not 250.
  while (!(f = m_frames.WaitFor(&from, code, std::min(deadline, Clock::now() + kSlice),
                                interruptible))) {
    if (Lost()) {
      r.failure = LostFailure();
      return r;
    }
    if (interruptible && m_stop.Requested()) {
      r.failure = Failure{kExitInterrupted, "interrupted while waiting for the answer to " + code};
      return r;
    }
    if (Clock::now() >= deadline) {
      r.failure = OutcomeFailure(SendOutcome::TimedOut, code);
      return r;
    }
  }
  r.frame = *f;
  r.answer = DecodeAnswer(r.frame);
  // The frame and the decoded answer stay filled in when this finds a failure, so a caller can
  // still look at an answer with an error status.
  r.failure = AnswerFailure(r.answer);
  return r;
}

}  // namespace deze::cli
