// The power-scan window's rules as plain functions, without Qt: reading its fields, the
// texts of its progress and status line, the nearest point under the cross-hair, and the
// exchange that runs the scan over the window's session (one transaction at a time with the
// main window's own requests, the scan's answers kept away from the main window).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ops/scan.h"
#include "session/device_session.h"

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

// "12 s left", "3 min 05 s left"; empty when unknown (below 0).
std::string TimeLeftText(double remainingS);
// The progress bar's position in per mille; -1 for an open-ended run (the bar then runs
// busy).
int ProgressPerMille(const ScanProgress& p);

// The status line once a run has ended.
std::string ScanStatusLine(ScanEnd end, int64_t points, int64_t failedAt,
                           const std::string& message);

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
// so that adding a point costs about the same however long the run is. Every point is kept
// for a redraw.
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
  std::size_t Measured() const { return m_all.size(); }
  std::size_t Group() const { return m_group; }

 private:
  void Regroup();
  std::size_t m_maxDrawn;
  std::vector<PlotPoint> m_all;
  std::vector<PlotPoint> m_drawn;
  std::size_t m_group = 1;   // measured points per drawn point
  std::size_t m_inLast = 0;  // measured points in the last drawn point
  PlotPoint m_lastSum;       // their sums
};

// The cross-hair's read-out of a point: "1310.000 nm  -3.21 dBm" (monitor: "12.0 s  ...").
std::string ReadoutText(const PlotPoint& p, bool monitor);

// Keeps the scan's answers away from the main window. Every received frame goes to the
// application's frame sink, answers to the scan's own requests as well; those must neither
// change the main window's fields nor show its boxes. The scan thread marks its request
// (Begin) and ends the mark with the answer it got (End); the frame sink asks Owns for each
// frame. Whichever of End and the frame sink comes first, the answer is claimed exactly
// once. Thread-safe; no call blocks beyond a short lock.
class ScanAnswerFilter {
 public:
  // The scan is about to send a request with this code.
  void Begin(const std::string& code);
  // The request has ended; answerSeq is the sequence number of its answer (0: none came).
  void End(uint64_t answerSeq);
  // Frame sink: true when the frame is the scan's answer and must not go further.
  bool Owns(const RxFrame& f);

 private:
  // Sequence numbers are remembered for this long at most, so that the lists stay small
  // even if a frame never reaches the sink.
  static constexpr std::size_t kRemembered = 16;
  std::mutex m_mutex;
  std::string m_code;                  // the code of the request running now; empty: none
  std::deque<uint64_t> m_sinkClaimed;  // answers the sink withheld before End came
  std::deque<uint64_t> m_endClaimed;   // answers End named before the sink saw them
};

// The scan's exchange over a session: the request with a wait for its answer, at most
// kAnswerTimeout; its answer claimed from the main window through the filter. Requests are
// dropped while a transaction box is open: the exchange tries again for up to the answer
// time-out before it gives up. Stop (any thread) ends the run's wait at once.
class SessionScanExchange {
 public:
  SessionScanExchange(DeviceSession& session, ScanAnswerFilter& filter, ScanCancel& cancel)
      : m_session(session), m_filter(filter), m_cancel(cancel) {}
  ScanReply operator()(const Bytes& request);
  // Cancels the run and ends its request's wait. Only the scan's own request is ended, not
  // another one it queues behind (the firmware download's, the main window's).
  void Stop();

 private:
  static constexpr auto kDroppedRetry = std::chrono::milliseconds(50);
  DeviceSession& m_session;
  ScanAnswerFilter& m_filter;
  ScanCancel& m_cancel;
  std::mutex m_mutex;
  bool m_inRequest = false;  // under m_mutex
  std::thread::id m_owner;   // the scan thread, under m_mutex
};

}  // namespace deze::ui
