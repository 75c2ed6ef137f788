// An optical power meter as a second instrument: a small SCPI client over a raw socket
// (tcp://HOST:PORT, as LAN meters serve on port 5025) or the kernel's USB-TMC character
// device (/dev/usbtmcN). One line out, one line back, every read bounded in bytes and time.
// Reading a meter's answer is a pure function, so that garbage from the meter is tested
// (and fuzzed) without a meter.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/stop_token.h"
#include "client/unit_link.h"
#include "link/device.h"
#include "ops/meter_address.h"

namespace deze::client {

// The query that reads the power, unless the operator names another.
constexpr const char* kDefaultMeterQuery = "READ:POW?";
constexpr const char* kMeterIdentityQuery = "*IDN?";
// How long the meter has for an answer; a reading with averaging takes a while.
constexpr std::chrono::milliseconds kMeterAnswerWait{3000};
// A line longer than this is not an answer to a power query.
constexpr std::size_t kMaxMeterLineBytes = 4096;
// How long a request may wait for the meter to take it.
constexpr int kMeterWriteTimeoutMs = 1000;
// SCPI's "minus infinity": what meters answer in dBm when no light reaches them.
constexpr double kScpiMinusInfinity = -9.9e37;
// Readings in dBm outside this span are not a power a meter measures.
constexpr double kMinMeterDbm = -200.0;
constexpr double kMaxMeterDbm = 100.0;

// How the meter's answer is to be read.
enum class MeterUnit { Dbm, Watt };
// "dBm" or "W", any case; false for anything else.
bool ParseMeterUnit(std::string_view text, MeterUnit* out);
const char* MeterUnitName(MeterUnit u);

// The meter's address and its parser (ops/meter_address.h), under the client's names.
using ::deze::MeterAddress;
using ::deze::ParseMeterAddress;

// What one answer of the meter says.
struct MeterValue {
  enum class Kind { Level, NoLight, Garbage };
  Kind kind = Kind::Garbage;
  double dbm = 0.0;     // Level
  std::string problem;  // Garbage: why it is not a reading (for messages)
};
// One answer line (its line end already taken off) read in the given unit: a level in dBm
// (W turned into dBm), no light (a reading of zero or less in W, minus infinity in dBm), or
// garbage with the reason. Pure.
MeterValue ParseMeterAnswer(std::string_view line, MeterUnit unit);

enum class MeterErrorKind {
  BadAddress,   // not a meter address
  Unreachable,  // the connection or the device could not be opened
  NoAnswer,     // no complete answer in time
  Garbage,      // an answer that is not a reading, or a line beyond its limit
  Gone,         // the connection closed, the device failed
  Interrupted,  // cancelled (Ctrl-C, a stop)
};
struct MeterError {
  MeterErrorKind kind = MeterErrorKind::NoAnswer;
  std::string detail;  // one line, without the meter's name
};
// The one kind and text of a meter's failure for every front-end:
// "power meter tcp://host:5025: no answer to READ:POW? in 3.0 s".
Failure MeterFailure(const std::string& address, const MeterError& e);

// Joins the bytes a meter sends into lines: '\n' ends one, a '\r' before it is dropped.
// A line longer than kMaxMeterLineBytes is reported once its limit is passed.
class MeterLineReader {
 public:
  enum class Status { NeedMore, Line, TooLong };
  // Takes bytes; what is left after a complete line stays for the next call to Next().
  void Feed(const char* p, std::size_t n) { m_buffer.append(p, n); }
  Status Next(std::string* line);
  void Clear() { m_buffer.clear(); }

 private:
  std::string m_buffer;
};

struct MeterOptions {
  std::string query = kDefaultMeterQuery;
  MeterUnit unit = MeterUnit::Dbm;
  std::chrono::milliseconds answerWait = kMeterAnswerWait;
};

class PowerMeter {
 public:
  // `stop`: a stop ends a wait for the meter at once; may be null.
  PowerMeter(MeterAddress address, MeterOptions options, StopToken* stop);
  ~PowerMeter();
  PowerMeter(const PowerMeter&) = delete;
  PowerMeter& operator=(const PowerMeter&) = delete;

  // Opens the connection or the device and asks *IDN?. Empty when the meter answered.
  std::optional<MeterError> Open();
  // The meter's *IDN? answer, control bytes escaped.
  const std::string& Identity() const { return m_identity; }
  // One reading with the configured query and unit. A garbled answer is a Garbage error.
  std::optional<MeterError> Read(MeterValue* value);
  // Read in two halves, so that the meter measures while the caller does something else:
  // Ask sends the reading's query, Collect waits for its answer.
  std::optional<MeterError> Ask();
  std::optional<MeterError> Collect(MeterValue* value);
  // Sends a line and waits for the answer line. Answers left over from before are dropped.
  std::optional<MeterError> Query(const std::string& request, std::string* answer);
  void Close();

  const std::string& Address() const { return m_address.text; }
  const MeterOptions& Options() const { return m_options; }

 private:
  MeterAddress m_address;
  MeterOptions m_options;
  std::unique_ptr<Device> m_device;
  MeterLineReader m_lines;
  std::string m_sent;  // the query whose answer is awaited, for messages
  std::string m_identity;
  std::optional<StopToken::Subscription> m_onStop;
  StopToken* m_stop;

  std::optional<MeterError> Send(const std::string& request);
  std::optional<MeterError> Receive(std::string* answer);
};

// The character device behind /dev/usbtmcN (one file per OS); null where there is none.
std::unique_ptr<Device> MakeMeterCharDevice();

}  // namespace deze::client
