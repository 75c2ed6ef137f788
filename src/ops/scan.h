// Power scan and power monitor: the program steps the wavelength (or waits an interval),
// reads the wavelength back and the power, and hands every point to the caller as it is
// measured. Built on the requests the unit already has, through a caller-given exchange, so
// that the window (its session) and the command-line front-ends (their unit link) share it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/device_session.h"
#include "wire/answer_decoder.h"
#include "wire/frame.h"

namespace deze {

// A level from a power meter (dBm) or a transmission (dB), or no light at all: a meter
// reading of nothing has no level, and is never shown as a number.
struct OpticalLevel {
  bool noLight = false;
  double db = 0.0;  // unused with noLight
};

// One measured point.
struct ScanPoint {
  int64_t index = 0;
  double setNm = 0.0;     // the wavelength asked for (monitor: the wavelength read at start)
  double readNm = 0.0;    // the wavelength read back
  double powerDbm = 0.0;  // the power, averaged in mW over the reads, in dBm
  double seconds = 0.0;   // time since the run started
  // With a power meter: its reading, averaged in mW as the power is, and the transmission:
  // the meter's reading less the unit's power, or less the reference's reading at the same
  // set wavelength. Empty without a meter.
  std::optional<OpticalLevel> meter;
  std::optional<OpticalLevel> transmission;
};

// One request's outcome as the scan needs it: the decoded answer when a good answer of the
// request's code came, else why not.
struct ScanReply {
  enum class Kind { Answered, UnitError, LinkError, Stopped };
  Kind kind = Kind::LinkError;
  DecodedAnswer answer;  // Answered (and UnitError: the status and its text)
  std::string reason;    // UnitError, LinkError: one line for messages
};
// Sends one request and waits for its answer. Called on the scanning thread only.
using ScanExchange = std::function<ScanReply(const Bytes& request)>;
// A session transaction's result as a reply: a good answer, the unit's error status, or the
// link's failure (time-out, closed port, bad checksum, cut short). For adapters over a
// DeviceSession; the caller maps a wait it cancelled itself to Stopped.
ScanReply ScanReplyOf(const TxResult& t);

// Cancellation for a run: Cancel() from any thread; the run's waits (settle, interval)
// end at once. The caller also ends an exchange in progress (its session's CancelWait).
class ScanCancel {
 public:
  void Cancel();
  bool Cancelled() const;
  // Waits up to d; true when cancelled (before or during the wait).
  bool WaitFor(std::chrono::steady_clock::duration d);
  void Reset();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_cancelled = false;
};

// One reading of a power meter as a run needs it; the front-end's meter link fills it in and
// keeps the failure in its own terms.
struct MeterReply {
  enum class Kind { Level, NoLight, Failed, Stopped };
  Kind kind = Kind::Failed;
  double dbm = 0.0;    // Level
  std::string reason;  // Failed: one line naming the meter and what went wrong
};
// A power meter behind the device. Both are called on the scanning thread only.
struct ScanMeter {
  // Before anything is sent to the unit: reaches the meter and asks who it is. Failed or
  // Stopped refuses the run; any other kind lets it start.
  std::function<MeterReply()> start;
  // One reading.
  std::function<MeterReply()> read;
  // Optional: sends a reading's query without waiting, so that the meter measures while the
  // unit's power is read; the next read() takes its answer. Failed or Stopped ends the run
  // as read() would; any other kind goes on.
  std::function<MeterReply()> ask;
};

struct ScanSettings {
  double startNm = 1260.0;
  double stopNm = 1340.0;
  double stepNm = 5.0;  // magnitude; the direction comes from start and stop
  int settleMs = 0;
  int averages = 1;  // power reads per point, averaged in mW
};

struct MonitorSettings {
  double intervalS = 1.0;
  double durationS = 0.0;  // 0: until cancelled
};

enum class ScanEnd {
  Completed,
  Stopped,     // cancelled; the points so far are kept
  Refused,     // not started: laser off, sweep running, range, settings beyond the limits of
               // CheckScanSettings / CheckMonitorSettings (message says)
  UnitError,   // the unit answered an error at point failedAt
  LinkError,   // no answer or link lost at point failedAt
  MeterError,  // the power meter failed at point failedAt
};

struct ScanProgress {
  int64_t done = 0;   // points measured
  int64_t total = 0;  // points planned; 0 for an open-ended monitor
  double elapsedS = 0.0;
  double remainingS = -1.0;  // estimate; -1 when unknown
};

// Called on the scanning thread with each point as it is measured.
using ScanPointSink = std::function<void(const ScanPoint&, const ScanProgress&)>;

struct ScanResult {
  ScanEnd end = ScanEnd::Completed;
  std::vector<ScanPoint> points;  // every point measured (the monitor: see MonitorResult)
  int64_t failedAt = -1;          // the point at which a UnitError or LinkError happened
  std::string message;            // why it was refused or failed; empty when completed
  ScanReply failure;              // the exchange that failed (UnitError, LinkError)
  bool meterFailed = false;       // the power meter refused (Refused) or ended (MeterError) it
};

// "completed", "stopped", "refused", "unit error", "link error", "meter error": for messages
// and JSON.
std::string ScanEndText(ScanEnd e);

// The point count of a scan and each set value, computed from the index (no float drift):
// start + i * step towards stop, the last point being stop itself.
int64_t ScanPointCount(const ScanSettings& s);
double ScanSetNm(const ScanSettings& s, int64_t index);

// What a run checks before its first point, and its clock.
struct ScanContext {
  // True while a sweep runs (the front-end knows from the sweep reports it has seen).
  std::function<bool()> sweepRunning;
  // Seconds since an arbitrary start; steady clock when empty (benchmarks compress time).
  std::function<double()> now;
  // Called once the checks before the first point have passed, as the first point begins:
  // a refused or failed start never calls it (dezectl prints its CSV header then).
  std::function<void()> started;
  // A scan's power meter; none when its read is empty.
  ScanMeter meter;
  // A reference run taken with the device out of the path, on the same set points, with a
  // meter reading at each: the transmission is then measured against it. Null: none.
  const std::vector<ScanPoint>* reference = nullptr;
};

// Why a reference does not fit a scan (other set points, no meter readings, no light at a
// point), in one line; empty when it fits.
std::optional<std::string> ReferenceMismatch(const ScanSettings& s,
                                             const std::vector<ScanPoint>& reference);
// The set values of a reference and a scan are the same point when this close (the CSV
// keeps three decimals).
constexpr double kReferenceMatchNm = 0.0005;

// A point whose wavelength reads back further than this from its set value is not kept:
// something other than the scan (a sweep, another tune) has moved the laser. The unit tunes
// to the picometre and reads back what it tuned to; a few picometres allow for rounding.
// Such a point ends the run as a UnitError at that point.
constexpr double kReadBackToleranceNm = 0.005;

ScanResult RunScan(const ScanSettings& s, const ScanExchange& exchange, ScanCancel& cancel,
                   const ScanPointSink& onPoint, const ScanContext& ctx = {});

// The monitor's memory stays bounded: past kMonitorKeep points, neighbours are merged in
// pairs into buckets with the min, mean and max power.
constexpr std::size_t kMonitorKeep = 10000;
struct MonitorBucket {
  double firstS = 0.0, lastS = 0.0;
  double readNm = 0.0;  // mean
  double minDbm = 0.0, meanDbm = 0.0, maxDbm = 0.0;
  int64_t count = 0;
};
class MonitorTrace {
 public:
  void Add(const ScanPoint& p);
  const std::vector<MonitorBucket>& Buckets() const { return m_buckets; }
  int64_t Points() const { return m_points; }

 private:
  std::vector<MonitorBucket> m_buckets;
  int64_t m_points = 0;
  int64_t m_bucketWidth = 1;  // points per full bucket; doubles at each merge
};

struct MonitorResult {
  ScanEnd end = ScanEnd::Completed;
  MonitorTrace trace;  // bounded; every point went to onPoint as it was measured
  int64_t failedAt = -1;
  std::string message;
  ScanReply failure;
};

MonitorResult RunMonitor(const MonitorSettings& s, const ScanExchange& exchange, ScanCancel& cancel,
                         const ScanPointSink& onPoint, const ScanContext& ctx = {});

}  // namespace deze
