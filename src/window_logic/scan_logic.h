// The power-scan window's rules as plain functions, without Qt: reading its fields, the
// texts of its progress and status line, the nearest point under the cross-hair, and the
// exchange that runs the scan over the window's session (one transaction at a time with the
// main window's own requests, each getting its own answers).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/meter_address.h"
#include "ops/scan.h"
#include "session/device_session.h"
#include "settings/settings_file.h"

namespace deze::ui {

constexpr const char* kScanWindowTitle = "DEZE Power Scan";

// The window's fields as the operator typed them.
struct ScanFieldsText {
  std::string startNm, stopNm, stepNm, settleMs, averages, intervalS;
};

// The main window's sweep fields become the scan's first values; one power read per point,
// one point a second for the monitor.
ScanFieldsText PrefillScanFields(float sweepStartNm, float sweepStopNm, float sweepStepNm,
                                 int32_t dwellMs);

enum class ScanField { None, Start, Stop, Step, Settle, Averages, Interval };

struct ParsedScanFields {
  ScanField bad = ScanField::None;  // the first field refused; None when all are good
  std::string error;                // why, for the status line
  ScanSettings scan;
  MonitorSettings monitor;
};
// Reads the fields a run of that kind uses (the scan's five, or the monitor's interval):
// each the whole text one number (settle and averages whole numbers), then the limits
// every front-end applies (CheckScanSettings, CheckMonitorSettings), the refusal on the
// field of the setting it names.
ParsedScanFields ParseScanFields(const ScanFieldsText& t, bool monitor);

// "12 s", "3 min 05 s", "2 h 07 min"; empty when unknown (below 0).
std::string DurationText(double seconds);
// "12 s left", "3 min 05 s left"; empty when unknown (below 0).
std::string TimeLeftText(double remainingS);
// The monitor's line while it runs: "Monitoring: 1 point in 0 s.", "... 125 points in 2 min 04 s."
std::string MonitorStatusLine(int64_t points, double elapsedS);
// The progress bar's position in per mille; -1 for an open-ended run (the bar then runs
// busy).
int ProgressPerMille(const ScanProgress& p);

// A main-window action that changes the unit under a running scan: the scan is stopped
// first, when the operator agrees, and its status line names the action.
enum class ScanStopCause {
  None,
  SweepStarted,
  LaserSwitchedOff,
  FirmwareDownload,
  PowerReference,
  PortChanged,
};
// "a sweep was started", "the laser was switched off", ...; empty for None.
std::string StopCauseText(ScanStopCause cause);
// The question before such an action, and before Escape closes the window mid-run.
constexpr const char* kBoxStopScanFirst = "A power scan is running. Stop it first?";
constexpr const char* kBoxStopScanAndClose =
    "A power scan is running. Stop it and close the window?";

// The status line once a run has ended; a run stopped for an action names it.
std::string ScanStatusLine(ScanEnd end, int64_t points, int64_t failedAt,
                           const std::string& message, ScanStopCause cause = ScanStopCause::None);

// A trace's point as drawn: x (nm or s) and power (dBm).
struct PlotPoint {
  double x = 0.0, y = 0.0;
};
// The point nearest to (x, y) in screen distance, with xPerPx and yPerPx the plot's units per
// pixel; -1 when there is none.
int64_t NearestPoint(const std::vector<PlotPoint>& pts, double x, double y, double xPerPx,
                     double yPerPx);
// What a trace draws of its run: every point up to maxDrawn, past that the means of groups
// of consecutive points (the group doubling each time the drawn points would pass maxDrawn),
// so that adding a point costs about the same however long the run is. Its memory is
// bounded: a regrouping merges neighbouring groups by their sums.
constexpr std::size_t kMaxDrawnPoints = 1024;
class DrawnTrace {
 public:
  explicit DrawnTrace(std::size_t maxDrawn = kMaxDrawnPoints) : m_maxDrawn(maxDrawn) {}
  enum class Change {
    Appended,      // a new last drawn point
    LastReplaced,  // the last drawn point moved (its group took the point)
    Redrawn,       // every drawn point changed (the groups doubled)
  };
  Change Add(const PlotPoint& p);
  const std::vector<PlotPoint>& Drawn() const { return m_drawn; }
  std::size_t Measured() const { return m_measured; }
  std::size_t Group() const { return m_group; }

 private:
  struct Sum {
    double x = 0.0, y = 0.0;
    std::size_t count = 0;
  };
  void Regroup();
  std::size_t m_maxDrawn;
  std::size_t m_measured = 0;
  std::vector<Sum> m_sums;  // each drawn point's group
  std::vector<PlotPoint> m_drawn;
  std::size_t m_group = 1;  // measured points per drawn point
};

// Every point of a run: the first kRunPointsInMemory in memory (what the window reads
// back), and every one as a CSV line in an unnamed temporary file, so that a monitor of
// days keeps all its points for Export CSV without holding them in memory.
constexpr std::size_t kRunPointsInMemory = 10000;
class RunPoints {
 public:
  RunPoints() = default;
  ~RunPoints();
  RunPoints(const RunPoints&) = delete;
  RunPoints& operator=(const RunPoints&) = delete;

  // Empties it for a new run; its CSV header goes back to the one without a meter.
  void Clear();
  // The lines before the points: a meter run's notes and header (each line with its end).
  void SetHeader(std::string header) { m_header = std::move(header); }
  void Add(const ScanPoint& p);
  int64_t Count() const { return m_count; }
  bool Empty() const { return m_count == 0; }
  // The first kRunPointsInMemory points.
  const std::vector<ScanPoint>& InMemory() const { return m_inMemory; }
  // The header and every point's line, each with a line end, to out; false when the
  // temporary file could not take or give back every point (a full disk).
  bool WriteCsv(std::FILE* out) const;
  std::string CsvText() const;

 private:
  std::vector<ScanPoint> m_inMemory;
  std::string m_header;         // empty: ScanCsvHeader()
  std::FILE* m_file = nullptr;  // every point's CSV line; created with the first point
  int64_t m_count = 0;
  bool m_fileFailed = false;
};

// A tick interval of 1, 2 or 5 times a power of ten that cuts span into at most maxTicks
// intervals (and at least maxTicks / 2.5 of them), and the decimals its labels need.
double NiceTickInterval(double span, int maxTicks);
int TickDecimals(double interval);

// Trace colours, one per run number (0, 1, ...): ten that are told apart easily, then hues
// spread by the golden angle, so that neighbouring runs never share a colour.
struct TraceRgb {
  int r = 0, g = 0, b = 0;
};
TraceRgb TraceColour(int run);

// Where a window of size w x h opens beside another one (frame rectangles): to its right
// when it fits the screen's free area, else to its left, else on whichever side has more
// room, kept on the screen. Top aligned with the other window's.
struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};
struct ScreenPos {
  int x = 0, y = 0;
};
constexpr int kBesideGapPx = 8;
ScreenPos PlaceBeside(const ScreenRect& other, int w, int h, const ScreenRect& screen);

// The cross-hair's read-out of a point: "1310.000 nm  -3.21 dBm" (monitor: "12.0 s  ...",
// a transmission: "1310.500 nm  -19.87 dB").
std::string ReadoutText(const PlotPoint& p, bool monitor, bool transmission = false);

// What a scan reads at each point: the unit's own power, or a power meter behind a device
// (the plot then shows the device's transmission in dB).
enum class ScanDetector { UnitPower, PowerMeter };
constexpr const char* kAxisTransmission = "Transmission (dB)";

// The meter's address field as a run or a test reads it (spaces around it ignored): the
// address, or why not for the status line.
struct MeterField {
  std::optional<MeterAddress> address;
  std::string error;
};
MeterField ParseMeterField(const std::string& text);

// The meter's query field as a run or a test reads it (spaces around it ignored): the query
// (MeterQueryOk), or why not for the status line.
struct ParsedMeterQuery {
  std::optional<std::string> query;
  std::string error;
};
ParsedMeterQuery ParseMeterQueryField(const std::string& text);
// The meter's fields as they are kept with the main window's settings.
struct MeterFieldsText {
  std::string address;
  std::string query = kDefaultSavedMeterQuery;
  std::string unit = kDefaultSavedMeterUnit;
};

// Which controls the window enables, from what goes on.
struct ScanWindowState {
  bool running = false;
  bool monitor = false;        // the monitor is chosen (it reads the unit's power only)
  bool meter = false;          // the power meter is the detector
  bool testing = false;        // a meter test is going on
  bool haveReference = false;  // a reference is kept
  bool haveRun = false;        // the last run has points
};
struct ScanEnabling {
  bool scanFields = false, intervalField = false, modeChoice = false, detectorChoice = false;
  bool meterAddress = false, meterOptions = false;  // the address; the query and unit
  bool testMeter = false, takeReference = false, clearReference = false;
  bool start = false, stop = false, exportCsv = false;
};
ScanEnabling ScanEnablingOf(const ScanWindowState& s);

// The value a point draws: the unit's power in dBm, or with a meter the transmission in dB;
// empty when the meter saw no light (never drawn as a number).
std::optional<double> PlottedValue(const ScanPoint& p);

// The line a meter test leaves: "Power meter: <its *IDN?>." or "Power meter test failed:
// <the failure>."; and the one while it runs.
std::string MeterTestLine(bool ok, const std::string& identityOrFailure);
std::string MeterTestingLine(const std::string& address);
// A status line with the meter that measured the run named after it; unchanged without one.
std::string WithMeterIdentity(const std::string& line, const std::string& identity);

// A trace's name in the legend: "3  10:42:10"; a reference run's "Reference 10:41:02"; one
// measured against a reference names it: "4  10:43:00 vs Reference 10:41:02".
std::string ReferenceName(const std::string& time);
std::string TraceName(int number, const std::string& time, bool reference,
                      const std::string& againstReference);
// The status line once a reference run has ended: kept when it completed, else why not.
std::string ReferenceEndLine(ScanEnd end, int64_t points, const std::string& endLine,
                             const std::string& name);

// The scan's exchange over a session: the request with a wait for its answer, at most
// kAnswerTimeout, tagged as the scan window's (its late answers are not the main window's).
// It takes its turn with the other senders' requests; a box of the main window holds it
// not. Stop (any thread) ends the run's wait at once.
class SessionScanExchange {
 public:
  SessionScanExchange(DeviceSession& session, ScanCancel& cancel)
      : m_session(session), m_cancel(cancel) {}
  ScanReply operator()(const Bytes& request);
  // Cancels the run and ends its request's wait. Only the scan's own request is ended, not
  // another one it queues behind (the firmware download's, the main window's).
  void Stop();

 private:
  DeviceSession& m_session;
  ScanCancel& m_cancel;
  std::mutex m_mutex;
  bool m_inRequest = false;  // under m_mutex
  std::thread::id m_owner;   // the scan thread, under m_mutex
};

}  // namespace deze::ui
