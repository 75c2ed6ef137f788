/*
 * Exchanges one-line requests and answers with a meter and turns an answer into a level in dBm, no
 * light, or an error value. Open connects and insists on an identity; after that a reading is Ask
 * followed by Collect, which rest on the same Send and Receive as Query. Send throws away
 * everything received so far, so an answer has to be collected before the next request goes out. A
 * stop wakes the device, and the waiting loop then sees the request and ends.
 */
#include "client/power_meter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/port_names.h"
#include "wire/text_escape.h"

namespace deze::client {

namespace {

using Clock = std::chrono::steady_clock;

// An answer shown in a message: short, its control bytes escaped.
std::string Quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  // Cut before escaping, so that no escape sequence is split; the text shown can therefore be
  // longer than kShown.
  std::string shown = EscapeControls(text.substr(0, kShown));
  if (text.size() > kShown) shown += "...";
  return "\"" + shown + "\"";
}

std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

std::string_view Trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// A SCPI number (NR1, NR2 or NR3) and nothing else; "nan", "inf" and hex are refused.
bool ScpiNumber(std::string_view s, double* out) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    // Without letters other than e and E, strtod never gets to see "nan", "inf" or a hex prefix,
    // which it would accept.
    const bool ok =
        (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.' || ch == 'e' || ch == 'E';
    if (!ok) return false;
  }
  // strtod follows the C locale's decimal point; the program never changes LC_NUMERIC.
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The end test refuses text that strtod reads only in part, such as "1.5-3", where it stops
  // after 1.5. The finite test catches an overflow such as "1e999".
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

MeterValue Garbage(std::string problem) {
  MeterValue v;
  v.kind = MeterValue::Kind::Garbage;
  v.problem = std::move(problem);
  return v;
}

}  // namespace

bool ParseMeterUnit(std::string_view text, MeterUnit* out) {
  std::string lower;
  for (char ch : text) lower += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (lower == "dbm") {
    *out = MeterUnit::Dbm;
    return true;
  }
  if (lower == "w") {
    *out = MeterUnit::Watt;
    return true;
  }
  return false;
}

const char* MeterUnitName(MeterUnit u) { return u == MeterUnit::Watt ? "W" : "dBm"; }

MeterValue ParseMeterAnswer(std::string_view line, MeterUnit unit) {
  const std::string_view text = Trimmed(line);
  if (text.empty()) return Garbage("an empty answer");
  // Some meters add the unit after the number ("-3.2 DBM", "1.5E-3 W").
  std::string_view number = text;
  const auto space = text.find(' ');
  // The text is already trimmed, so a space here has something on both sides: "-3.2 DBM" splits
  // into "-3.2" and "DBM". A suffix of the other unit is refused, not converted, because it means
  // the meter is not set as the options say.
  if (space != std::string_view::npos) {
    std::string suffix;
    for (char ch : Trimmed(text.substr(space)))
      suffix += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    const bool unitSuffix =
        (unit == MeterUnit::Dbm && suffix == "DBM") || (unit == MeterUnit::Watt && suffix == "W");
    if (!unitSuffix)
      return Garbage("not a reading in " + std::string(MeterUnitName(unit)) + ": " + Quoted(text));
    number = text.substr(0, space);
  }
  double v = 0.0;
  if (!ScpiNumber(number, &v)) return Garbage("not a number: " + Quoted(text));
  MeterValue out;
  if (unit == MeterUnit::Watt) {
    // Zero and negative watts have no logarithm, so they must be caught before the conversion.
    // Above zero, 0.0015 W is 1.5 mW, and 10 * log10(1.5) gives 1.76 dBm.
    if (v <= 0.0) {
      out.kind = MeterValue::Kind::NoLight;
      return out;
    }
    out.dbm = 10.0 * std::log10(v * 1000.0);
  } else {
    // This has to come before the range check below, which would call the meter's minus infinity
    // garbage. The comparison is "at or below", so -9.91E37 counts as no light too.
    if (v <= kScpiMinusInfinity) {
      out.kind = MeterValue::Kind::NoLight;
      return out;
    }
    out.dbm = v;
  }
  if (out.dbm < kMinMeterDbm || out.dbm > kMaxMeterDbm)
    return Garbage("not a power a meter reads: " + Quoted(text));
  out.kind = MeterValue::Kind::Level;
  return out;
}

// The kind chosen here decides how a front-end reports the failure. A bad address and an
// interruption go without the "power meter" head: the first is a usage error told by its detail
// alone, the second has nothing to say about the meter.
Failure MeterFailure(const std::string& address, const MeterError& e) {
  const std::string head = "power meter " + EscapeControls(address) + ": ";
  switch (e.kind) {
    case MeterErrorKind::BadAddress:
      return Failure{FailureKind::Usage, e.detail};
    case MeterErrorKind::Unreachable:
      return Failure{FailureKind::Link, head + e.detail, LinkError::NotFound};
    case MeterErrorKind::NoAnswer:
      return Failure{FailureKind::NoAnswer, head + e.detail};
    case MeterErrorKind::Garbage:
      return Failure{FailureKind::Framing, head + e.detail};
    case MeterErrorKind::Gone:
      return Failure{FailureKind::Link, head + e.detail, LinkError::Gone};
    case MeterErrorKind::Interrupted:
      return Failure{FailureKind::Interrupted, "interrupted"};
  }
  return Failure{FailureKind::Link, head + e.detail};
}

MeterLineReader::Status MeterLineReader::Next(std::string* line) {
  const auto eol = m_buffer.find('\n');
  if (eol == std::string::npos) {
    // No line end yet: the buffer may grow to the limit but not past it, so a meter that never
    // ends its line cannot fill the memory.
    if (m_buffer.size() > kMaxMeterLineBytes) {
      m_buffer.clear();
      return Status::TooLong;
    }
    return Status::NeedMore;
  }
  // The line end may arrive in the same chunk that passes the limit, so a complete line is
  // measured as well. Only that line is removed; bytes after it stay for the next call. A '\r'
  // counts towards the limit.
  if (eol > kMaxMeterLineBytes) {
    m_buffer.erase(0, eol + 1);
    return Status::TooLong;
  }
  std::size_t end = eol;
  if (end > 0 && m_buffer[end - 1] == '\r') --end;
  line->assign(m_buffer, 0, end);
  m_buffer.erase(0, eol + 1);
  return Status::Line;
}

// The device is chosen from m_address and not from the parameter, which has been moved from by
// then. This relies on m_address being declared before m_device.
PowerMeter::PowerMeter(MeterAddress address, MeterOptions options, StopToken* stop)
    : m_address(std::move(address)),
      m_options(std::move(options)),
      m_device(m_address.kind == MeterAddress::Kind::Tcp ? MakeDeviceFor(m_address.text)
                                                         : MakeMeterCharDevice()),
      m_stop(stop) {
  // The callback uses m_device without a test, so it is registered only when there is a device.
  if (m_stop && m_device) m_onStop.emplace(m_stop->OnStop([this] { m_device->Wake(); }));
}

PowerMeter::~PowerMeter() {
  // The subscription goes first, so that a later stop no longer calls Wake on a device that is
  // being closed.
  m_onStop.reset();
  Close();
}

std::optional<MeterError> PowerMeter::Open() {
  if (m_stop && m_stop->Requested()) return MeterError{MeterErrorKind::Interrupted, ""};
  if (!m_device) {
    return MeterError{MeterErrorKind::Unreachable,
                      "a meter's character device is not available on this system; use "
                      "tcp://HOST:PORT"};
  }
  // A failed identity query leaves the device open. Calling Open again then skips the connecting
  // and only repeats the query.
  if (!m_device->IsOpen()) {
    OsError err;
    if (!m_device->Open(m_address.text, &err))
      return MeterError{MeterErrorKind::Unreachable, "cannot open: " + err.text};
  }
  std::string idn;
  if (auto e = Query(kMeterIdentityQuery, &idn)) return e;
  m_identity = EscapeControls(Trimmed(idn));
  if (m_identity.empty())
    return MeterError{MeterErrorKind::Garbage,
                      "an empty answer to " + std::string(kMeterIdentityQuery)};
  return std::nullopt;
}

std::optional<MeterError> PowerMeter::Read(MeterValue* value) {
  if (auto e = Ask()) return e;
  return Collect(value);
}

std::optional<MeterError> PowerMeter::Ask() { return Send(m_options.query); }

std::optional<MeterError> PowerMeter::Collect(MeterValue* value) {
  std::string answer;
  if (auto e = Receive(&answer)) return e;
  *value = ParseMeterAnswer(answer, m_options.unit);
  // The caller's value is already filled at this point, so after a Garbage error it still holds
  // the kind and the problem.
  if (value->kind == MeterValue::Kind::Garbage)
    return MeterError{
        MeterErrorKind::Garbage,
        "unreadable answer to " + EscapeControls(m_options.query) + ": " + value->problem};
  return std::nullopt;
}

std::optional<MeterError> PowerMeter::Query(const std::string& request, std::string* answer) {
  if (auto e = Send(request)) return e;
  return Receive(answer);
}

std::optional<MeterError> PowerMeter::Send(const std::string& request) {
  if (!m_device || !m_device->IsOpen()) return MeterError{MeterErrorKind::Gone, "not connected"};
  // Stored before the write, because both a failed write here and a later Receive name the request
  // in their messages.
  m_sent = EscapeControls(request);
  // Whatever came unasked (a late answer to an earlier query) is not this query's answer.
  m_lines.Clear();
  uint8_t buf[1024];
  OsError err;
  // Reads until nothing is waiting. A read error ends the loop as well and is not reported from
  // here.
  while (true) {
    const long n = m_device->ReadAvailable(buf, sizeof buf, &err);
    if (n <= 0) break;
  }
  const std::string line = request + "\n";
  if (!m_device->WriteAll(reinterpret_cast<const uint8_t*>(line.data()), line.size(),
                          kMeterWriteTimeoutMs, &err)) {
    return MeterError{MeterErrorKind::Gone, "cannot send " + m_sent + ": " + err.text};
  }
  return std::nullopt;
}

std::optional<MeterError> PowerMeter::Receive(std::string* answer) {
  if (!m_device || !m_device->IsOpen()) return MeterError{MeterErrorKind::Gone, "not connected"};
  const std::string& shown = m_sent;
  uint8_t buf[1024];
  OsError err;
  // One deadline covers the whole answer, so a meter that sends a byte now and then cannot stretch
  // the wait.
  const auto deadline = Clock::now() + m_options.answerWait;
  while (true) {
    // Buffered bytes are looked at before the stop and the deadline, so a complete line that has
    // already been read is returned even if the time has just run out.
    switch (m_lines.Next(answer)) {
      case MeterLineReader::Status::Line:
        return std::nullopt;
      case MeterLineReader::Status::TooLong:
        return MeterError{MeterErrorKind::Garbage, "the answer to " + shown + " is longer than " +
                                                       std::to_string(kMaxMeterLineBytes) +
                                                       " bytes"};
      case MeterLineReader::Status::NeedMore:
        break;
    }
    if (m_stop && m_stop->Requested()) return MeterError{MeterErrorKind::Interrupted, ""};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return MeterError{MeterErrorKind::NoAnswer,
                        "no answer to " + shown + " in " + Seconds(m_options.answerWait)};
    bool hungUp = false;
    // The cast above drops the fraction of a millisecond. With 5.7 ms left it gives 5, and waiting
    // 6 reaches the deadline instead of falling short of it.
    switch (m_device->Wait(static_cast<int>(left) + 1)) {
      case Device::WaitResult::Readable:
        break;
      case Device::WaitResult::Woken:
      case Device::WaitResult::Timeout:
        // Back to the top, where the stop and the deadline are tested; a wake without a stop
        // request just leads to another wait.
        continue;
      case Device::WaitResult::Hangup:
      case Device::WaitResult::Error:
        hungUp = true;  // bytes that came with the hang-up still count
        break;
    }
    const long n = m_device->ReadAvailable(buf, sizeof buf, &err);
    // After a hang-up the loop keeps reading until 0 bytes come back, so an answer sent just
    // before the connection closed is still found. Without a hang-up, 0 bytes only means nothing
    // was there yet.
    if (n < 0 || (n == 0 && hungUp)) {
      return MeterError{MeterErrorKind::Gone,
                        "the connection ended" + (err.text.empty() ? "" : ": " + err.text)};
    }
    if (n == 0) continue;
    m_lines.Feed(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

void PowerMeter::Close() {
  // Does nothing when already closed, so the destructor can follow an explicit Close.
  if (m_device && m_device->IsOpen()) m_device->RestoreAndClose();
}

}  // namespace deze::client
