/*
 * Holds the scan window's rules that need no widgets, and the path a scan's requests take to the
 * unit. Field texts are prefilled from the sweep values and parsed back into checked settings;
 * further functions word the progress and the result, find the point near a position and thin a
 * long trace for drawing. SessionScanExchange sends each request through the session and brackets
 * it with ScanAnswerFilter's Begin and End, so that Owns can tell the scan's answers from others.
 * The filter and the exchange each guard their state with a mutex, since requests, incoming frames
 * and Stop may come from different threads.
 */
#include "ui/scan_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ops/scan_limits.h"
#include "settings/number_text.h"

namespace deze::ui {

namespace {

constexpr int kFieldDigits = 6;

// The whole text as one finite number, blanks around it allowed.
bool WholeNumber(const std::string& text, double* v) {
  std::size_t pos = 0;
  if (!ScanDouble(text, &pos, v)) return false;
  SkipSpace(text, &pos);
  return pos == text.size() && std::isfinite(*v);
}

bool WholeInteger(const std::string& text, int32_t* v) {
  std::size_t pos = 0;
  if (!ScanInt(text, &pos, v)) return false;
  SkipSpace(text, &pos);
  return pos == text.size();
}

// The field that holds a refused setting (the window's monitor has no duration: it runs
// until stopped).
ScanField FieldOf(ScanSetting s) {
  switch (s) {
    case ScanSetting::Start:
      return ScanField::Start;
    case ScanSetting::Stop:
      return ScanField::Stop;
    case ScanSetting::Step:
      return ScanField::Step;
    case ScanSetting::Settle:
      return ScanField::Settle;
    case ScanSetting::Averages:
      return ScanField::Averages;
    case ScanSetting::Interval:
    case ScanSetting::Duration:
      return ScanField::Interval;
  }
  return ScanField::Step;
}

}  // namespace

ScanFieldsText PrefillScanFields(float sweepStartNm, float sweepStopNm, float sweepStepNm,
                                 int32_t dwellMs) {
  ScanFieldsText t;
  t.startNm = FormatGeneral(sweepStartNm, kFieldDigits);
  t.stopNm = FormatGeneral(sweepStopNm, kFieldDigits);
  t.stepNm = FormatGeneral(std::fabs(sweepStepNm), kFieldDigits);
  t.settleMs = FormatInt(std::max<int32_t>(0, dwellMs));
  t.averages = "1";
  t.intervalS = "1";
  return t;
}

// Stops at the first field that is not a number, in the order start, stop, step, settle, averages,
// so one error is reported at a time. Limits are checked only after every needed field has parsed.
// In monitor mode just the interval is read, and bad text in the scan fields does not matter.
ParsedScanFields ParseScanFields(const ScanFieldsText& t, bool monitor) {
  ParsedScanFields p;
  // Returns a copy of p, so a refusal by the limit check still carries the numbers already stored.
  const auto refuse = [&p](ScanField f, std::string why) {
    p.bad = f;
    p.error = std::move(why);
    return p;
  };
  // The same limits as every other front-end's, checked once the fields are numbers.
  const auto limits = [&](const std::optional<ScanRefusal>& refused) {
    if (!refused) return p;
    return refuse(FieldOf(refused->setting), ScanRefusalText(*refused));
  };
  if (monitor) {
    double interval = 0.0;
    if (!WholeNumber(t.intervalS, &interval))
      return refuse(ScanField::Interval, "Interval: enter a number of seconds above 0.");
    p.monitor.intervalS = interval;
    p.monitor.durationS = 0.0;  // until stopped
    return limits(CheckMonitorSettings(p.monitor));
  }
  double start = 0.0, stop = 0.0, step = 0.0;
  int32_t settle = 0, averages = 0;
  if (!WholeNumber(t.startNm, &start)) return refuse(ScanField::Start, "Start: enter a number.");
  if (!WholeNumber(t.stopNm, &stop)) return refuse(ScanField::Stop, "Stop: enter a number.");
  if (!WholeNumber(t.stepNm, &step))
    return refuse(ScanField::Step, "Step: enter a number above 0.");
  if (!WholeInteger(t.settleMs, &settle))
    return refuse(ScanField::Settle, "Settle: enter a whole number of milliseconds, 0 or more.");
  if (!WholeInteger(t.averages, &averages))
    return refuse(ScanField::Averages, "Averages: enter a whole number, 1 or more.");
  p.scan.startNm = start;
  p.scan.stopNm = stop;
  p.scan.stepNm = step;
  p.scan.settleMs = settle;
  p.scan.averages = averages;
  return limits(CheckScanSettings(p.scan));
}

// Rounds up before choosing the format, so 59.2 becomes 60 and reads "1 min 00 s left"; 3725 reads
// "1 h 02 min left".
std::string TimeLeftText(double remainingS) {
  // Written as a negation so that NaN, like a negative time, gives an empty text.
  if (!(remainingS >= 0.0)) return {};
  const long s = std::lround(std::ceil(remainingS));
  char buf[48];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%ld s left", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%ld min %02ld s left", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld h %02ld min left", s / 3600, (s / 60) % 60);
  return buf;
}

// Gives -1 when the total is not known to be positive. Multiplying before dividing keeps the
// fraction in integer arithmetic: 3 of 8 gives 375.
int ProgressPerMille(const ScanProgress& p) {
  if (p.total <= 0) return -1;
  return static_cast<int>(std::clamp<int64_t>(p.done * 1000 / p.total, 0, 1000));
}

// A unit error at point 6 with 5 points and the message "busy" reads "Unit error at point 6: busy
// (5 points kept)".
std::string ScanStatusLine(ScanEnd end, int64_t points, int64_t failedAt,
                           const std::string& message) {
  const std::string count = std::to_string(points) + (points == 1 ? " point" : " points");
  switch (end) {
    case ScanEnd::Completed:
      return "Done: " + count + ".";
    case ScanEnd::Stopped:
      return "Stopped: " + count + " kept.";
    case ScanEnd::Refused:
      return "Not started: " + message;
    case ScanEnd::UnitError:
      return "Unit error at point " + std::to_string(failedAt) + ": " + message + " (" + count +
             " kept)";
    case ScanEnd::LinkError:
      return "Link error at point " + std::to_string(failedAt) + ": " + message + " (" + count +
             " kept)";
  }
  return {};
}

int64_t NearestPoint(const std::vector<PlotPoint>& pts, double x, double y, double xPerPx,
                     double yPerPx) {
  if (!(xPerPx > 0.0) || !(yPerPx > 0.0)) return -1;
  int64_t best = -1;
  double bestD = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double dx = (pts[i].x - x) / xPerPx;
    const double dy = (pts[i].y - y) / yPerPx;
    const double d = dx * dx + dy * dy;
    // The strict comparison keeps the earliest of equally near points, and a NaN distance is never
    // chosen.
    if (d < bestD) {
      bestD = d;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

// Every point is kept in m_all, while m_drawn holds the mean of each run of m_group points. The
// return value tells the caller whether to append one point, replace the last one or redraw the
// whole trace.
DrawnTrace::Change DrawnTrace::Add(const PlotPoint& p) {
  m_all.push_back(p);
  if (m_inLast == m_group) {
    if (m_drawn.size() >= m_maxDrawn) {
      // With a limit of 4 and groups of 1, the fifth point doubles the group to 2 and leaves three
      // drawn points: two pairs and the new point alone. The new point is already in m_all, so
      // Regroup includes it.
      m_group *= 2;
      Regroup();
      return Change::Redrawn;
    }
    m_inLast = 0;
    m_lastSum = {};
  }
  m_lastSum.x += p.x;
  m_lastSum.y += p.y;
  ++m_inLast;
  const PlotPoint mean{m_lastSum.x / double(m_inLast), m_lastSum.y / double(m_inLast)};
  if (m_inLast == 1) {
    m_drawn.push_back(mean);
    return Change::Appended;
  }
  m_drawn.back() = mean;
  return Change::LastReplaced;
}

// Rebuilds from the raw points rather than averaging the means. It leaves m_inLast and m_lastSum
// describing the last, perhaps partial, group, which Add then continues.
void DrawnTrace::Regroup() {
  m_drawn.clear();
  m_inLast = 0;
  for (const PlotPoint& p : m_all) {
    if (m_inLast == m_group) m_inLast = 0;
    if (m_inLast == 0) {
      m_lastSum = {};
      m_drawn.push_back({});
    }
    m_lastSum.x += p.x;
    m_lastSum.y += p.y;
    ++m_inLast;
    m_drawn.back() = {m_lastSum.x / double(m_inLast), m_lastSum.y / double(m_inLast)};
  }
}

std::string ReadoutText(const PlotPoint& p, bool monitor) {
  char buf[80];
  if (monitor)
    std::snprintf(buf, sizeof buf, "%.1f s  %.2f dBm", p.x, p.y);
  else
    std::snprintf(buf, sizeof buf, "%.3f nm  %.2f dBm", p.x, p.y);
  return buf;
}

// ---------------------------------------------------------------------------------------

namespace {

// Removes the number when found, so one claim withholds one frame.
bool Take(std::deque<uint64_t>& list, uint64_t seq) {
  const auto it = std::find(list.begin(), list.end(), seq);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

// The oldest numbers fall out beyond the limit, so claims that are never matched cannot pile up.
void Remember(std::deque<uint64_t>& list, uint64_t seq, std::size_t limit) {
  list.push_back(seq);
  while (list.size() > limit) list.pop_front();
}

}  // namespace

void ScanAnswerFilter::Begin(const std::string& code) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_code = code;
}

// The frame sink and the requesting thread may meet the same answer in either order. If Owns saw
// frame 7 first, its number is in m_sinkClaimed and is taken out here; otherwise 7 goes into
// m_endClaimed for Owns to find later. An answerSeq of 0 means there was no answer to claim.
void ScanAnswerFilter::End(uint64_t answerSeq) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_code.clear();
  // The sink withheld it already, or will meet it after this.
  if (answerSeq != 0 && !Take(m_sinkClaimed, answerSeq))
    Remember(m_endClaimed, answerSeq, kRemembered);
}

bool ScanAnswerFilter::Owns(const RxFrame& f) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked before the code, so a late frame of an ended request uses up its own claim even when
  // the next request has the same code.
  if (Take(m_endClaimed, f.seq)) return true;
  // While the scan's request runs, a frame of its code is what the session matches to it.
  if (!m_code.empty() && CodeOf(f.bytes.data(), f.bytes.size()) == m_code) {
    Remember(m_sinkClaimed, f.seq, kRemembered);
    return true;
  }
  return false;
}

// Sends one request and blocks until it is answered, fails or is stopped. giveUpAt only decides
// whether a dropped request is tried again; each try still has the full kAnswerTimeout.
ScanReply SessionScanExchange::operator()(const Bytes& request) {
  const std::string code = CodeOf(request.data(), request.size());
  const auto giveUpAt = std::chrono::steady_clock::now() + kAnswerTimeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The cancel check and the setting of m_inRequest share one lock, so a Stop that comes after
      // the check finds the request marked, unless it has ended by then.
      if (m_cancel.Cancelled()) return ScanReply{ScanReply::Kind::Stopped, {}, {}};
      m_inRequest = true;
      m_owner = std::this_thread::get_id();
    }
    m_filter.Begin(code);
    const TxResult r = m_session.Request(request, true, kAnswerTimeout);
    m_filter.End(r.outcome == SendOutcome::Answered ? r.answer.seq : 0);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_inRequest = false;
    }
    // A box of the main window holds requests back for a moment: try again.
    if (r.outcome == SendOutcome::Dropped && std::chrono::steady_clock::now() < giveUpAt) {
      // Waiting on the cancel object instead of sleeping lets Stop cut the pause short.
      if (m_cancel.WaitFor(kDroppedRetry)) return ScanReply{ScanReply::Kind::Stopped, {}, {}};
      continue;
    }
    // A wait that Stop ended is no link failure.
    if (r.outcome == SendOutcome::TimedOut && r.error.kind == LinkError::None &&
        m_cancel.Cancelled())
      return ScanReply{ScanReply::Kind::Stopped, {}, {}};
    return ScanReplyOf(r);
  }
}

void SessionScanExchange::Stop() {
  // Cancelling comes before taking the lock, so a request loop that gets the lock first already
  // sees it and starts no further request.
  m_cancel.Cancel();
  // Held across the cancel (which only takes the session's short wait lock). A scan request
  // still queued behind another thread's is not reached; it sees the cancel when it ends.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_inRequest) m_session.CancelWaitOf(m_owner);
}

}  // namespace deze::ui
