/*
 * Backs the power-scan window without touching a widget: field text goes in as strings, and
 * settings, sentences, colours, positions and enabling flags come out. Most functions depend on
 * nothing but their arguments; DrawnTrace, RunPoints and SessionScanExchange keep state. For one
 * run, ParseScanFields yields settings or the field to blame, the exchange carries each request
 * over the session, and the points can go to RunPoints for export and to DrawnTrace for drawing.
 * The exchange is shared between the scan thread and whichever thread calls Stop, so its request
 * flag and owner are guarded by a mutex; the two point stores have no lock of their own.
 */
#include "window_logic/scan_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ops/scan_csv.h"
#include "ops/scan_limits.h"
#include "settings/number_text.h"
#include "window_logic/main_window_link.h"

namespace deze::ui {

namespace {

constexpr int kFieldDigits = 6;

// The whole text as one finite number, blanks around it allowed.
bool WholeNumber(const std::string& text, double* v) {
  std::size_t pos = 0;
  if (!ScanDouble(text, &pos, v)) return false;
  SkipSpace(text, &pos);
  // Text left after the blanks refuses the field, and so do infinity and NaN. By then *v has
  // already been written, so callers must test the result before using it.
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
  // Reached by a value that no case above names.
  return ScanField::Step;
}

}  // namespace

ScanFieldsText PrefillScanFields(float sweepStartNm, float sweepStopNm, float sweepStepNm,
                                 int32_t dwellMs) {
  ScanFieldsText t;
  t.startNm = FormatGeneral(sweepStartNm, kFieldDigits);
  t.stopNm = FormatGeneral(sweepStopNm, kFieldDigits);
  // The sign is dropped because the scan's step has to be above 0: a sweep step of -5 prefills as
  // 5.
  t.stepNm = FormatGeneral(std::fabs(sweepStepNm), kFieldDigits);
  // A negative dwell becomes 0, the lowest settle time the field accepts.
  t.settleMs = FormatInt(std::max<int32_t>(0, dwellMs));
  t.averages = "1";
  t.intervalS = "1";
  return t;
}

ParsedScanFields ParseScanFields(const ScanFieldsText& t, bool monitor) {
  ParsedScanFields p;
  // Marks p and returns a copy of it, so each check below can refuse and leave in one statement.
  const auto refuse = [&p](ScanField f, std::string why) {
    p.bad = f;
    p.error = std::move(why);
    return p;
  };
  // The same limits as every other front-end's, checked once the fields are numbers.
  const auto limits = [&](const std::optional<ScanRefusal>& refused) {
    if (!refused) return p;
    // p keeps the parsed settings here although they were refused, so a caller has to look at bad
    // before using them.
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
  // The checks run in a fixed order and stop at the first failure, so with both Start and Averages
  // unreadable it is Start that gets named.
  if (!WholeNumber(t.startNm, &start)) return refuse(ScanField::Start, "Start: enter a number.");
  if (!WholeNumber(t.stopNm, &stop)) return refuse(ScanField::Stop, "Stop: enter a number.");
  if (!WholeNumber(t.stepNm, &step))
    return refuse(ScanField::Step, "Step: enter a number above 0.");
  if (!WholeInteger(t.settleMs, &settle))
    return refuse(ScanField::Settle, "Settle: enter a whole number of milliseconds, 0 or more.");
  if (!WholeInteger(t.averages, &averages))
    return refuse(ScanField::Averages, "Averages: enter a whole number, 1 or more.");
  // Filled in once all five texts have parsed; a field refused above leaves p.scan at its
  // defaults.
  p.scan.startNm = start;
  p.scan.stopNm = stop;
  p.scan.stepNm = step;
  p.scan.settleMs = settle;
  p.scan.averages = averages;
  return limits(CheckScanSettings(p.scan));
}

std::string DurationText(double seconds) {
  // Written as a negated comparison so that NaN, like a negative time, gives the empty text that
  // TimeLeftText passes on unchanged.
  if (!(seconds >= 0.0)) return {};
  // Rounding up comes before the unit is chosen, so 59.2 becomes 60 and reads "1 min 00 s", never
  // "60 s". From an hour on the seconds are dropped: 3725 gives 3725 / 3600 = 1 and 62 % 60 = 2,
  // "1 h 02 min".
  const long s = std::lround(std::ceil(seconds));
  char buf[48];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%ld s", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, (s / 60) % 60);
  return buf;
}

std::string TimeLeftText(double remainingS) {
  const std::string d = DurationText(remainingS);
  return d.empty() ? d : d + " left";
}

std::string MonitorStatusLine(int64_t points, double elapsedS) {
  // The floor undoes DurationText's rounding up, so elapsed time is not shown early: 124.9 s reads
  // "2 min 04 s". The maximum keeps a slightly negative time from yielding an empty duration.
  return "Monitoring: " + std::to_string(points) + (points == 1 ? " point" : " points") + " in " +
         DurationText(std::max(0.0, std::floor(elapsedS))) + ".";
}

int ProgressPerMille(const ScanProgress& p) {
  // Also keeps the division below from dividing by zero.
  if (p.total <= 0) return -1;
  // Multiplying first keeps the fraction in integer arithmetic: 37 of 81 gives 37000 / 81 = 456,
  // where 37 / 81 would be 0.
  return static_cast<int>(std::clamp<int64_t>(p.done * 1000 / p.total, 0, 1000));
}

// Each text is a clause without capital or full stop, because ScanStatusLine sets it between
// "Stopped because " and the point count.
std::string StopCauseText(ScanStopCause cause) {
  switch (cause) {
    case ScanStopCause::None:
      return {};
    case ScanStopCause::SweepStarted:
      return "a sweep was started";
    case ScanStopCause::LaserSwitchedOff:
      return "the laser was switched off";
    case ScanStopCause::FirmwareDownload:
      return "a firmware download was started";
    case ScanStopCause::PowerReference:
      return "a power-reference scan was started";
    case ScanStopCause::PortChanged:
      return "the port was changed";
  }
  return {};
}

std::string ScanStatusLine(ScanEnd end, int64_t points, int64_t failedAt,
                           const std::string& message, ScanStopCause cause) {
  const std::string count = std::to_string(points) + (points == 1 ? " point" : " points");
  // The cause matters for Stopped alone, and failedAt for the three error endings; the other
  // endings ignore them.
  switch (end) {
    case ScanEnd::Completed:
      return "Done: " + count + ".";
    case ScanEnd::Stopped:
      if (cause != ScanStopCause::None)
        return "Stopped because " + StopCauseText(cause) + ": " + count + " kept.";
      return "Stopped: " + count + " kept.";
    case ScanEnd::Refused:
      return "Not started: " + message;
    case ScanEnd::UnitError:
      return "Unit error at point " + std::to_string(failedAt) + ": " + message + " (" + count +
             " kept)";
    case ScanEnd::LinkError:
      return "Link error at point " + std::to_string(failedAt) + ": " + message + " (" + count +
             " kept)";
    case ScanEnd::MeterError:
      return "Meter error at point " + std::to_string(failedAt) + ": " + message + " (" + count +
             " kept)";
  }
  return {};
}

int64_t NearestPoint(const std::vector<PlotPoint>& pts, double x, double y, double xPerPx,
                     double yPerPx) {
  // A zero, negative or NaN scale, as from a plot without a size, would make the distances
  // meaningless.
  if (!(xPerPx > 0.0) || !(yPerPx > 0.0)) return -1;
  int64_t best = -1;
  double bestD = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < pts.size(); ++i) {
    // Both axes are turned into pixels before they are combined. With 0.1 nm and 0.01 dB per
    // pixel, a point 1 nm away is 10 pixels off and one 0.2 dB away is 20, so the first is nearer.
    const double dx = (pts[i].x - x) / xPerPx;
    const double dy = (pts[i].y - y) / yPerPx;
    const double d = dx * dx + dy * dy;
    // Squared distances order the same as distances, so no root is needed. The strict comparison
    // keeps the earliest of equally near points and passes over a NaN distance.
    if (d < bestD) {
      bestD = d;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

DrawnTrace::Change DrawnTrace::Add(const PlotPoint& p) {
  ++m_measured;
  bool regrouped = false;
  // Doubling waits until the last group is full and no new one may be opened. With a maximum of 4,
  // the fifth point turns four groups of 1 into two groups of 2 and then opens a third.
  if (!m_sums.empty() && m_sums.back().count == m_group && m_sums.size() >= m_maxDrawn) {
    m_group *= 2;
    Regroup();
    regrouped = true;
  }
  // Must be worked out after Regroup: an odd number of groups leaves the last one half full, and
  // the new point then joins it instead of opening another.
  const bool fresh = m_sums.empty() || m_sums.back().count == m_group;
  if (fresh) m_sums.push_back({});
  Sum& last = m_sums.back();
  last.x += p.x;
  last.y += p.y;
  ++last.count;
  const PlotPoint mean{last.x / double(last.count), last.y / double(last.count)};
  if (regrouped) {
    m_drawn.clear();
    // Rebuilt from the sums, not from the old means, so a last group with fewer points is still
    // averaged by its own count.
    for (const Sum& g : m_sums) m_drawn.push_back({g.x / double(g.count), g.y / double(g.count)});
    return Change::Redrawn;
  }
  if (fresh) {
    m_drawn.push_back(mean);
    return Change::Appended;
  }
  m_drawn.back() = mean;
  return Change::LastReplaced;
}

void DrawnTrace::Regroup() {
  // Groups start at multiples of the group size: neighbours merge pairwise.
  std::size_t out = 0;
  // Merging in place works because out never passes i, so no group is overwritten before it has
  // been read. An odd last group moves down unmerged.
  for (std::size_t i = 0; i < m_sums.size(); i += 2, ++out) {
    Sum merged = m_sums[i];
    if (i + 1 < m_sums.size()) {
      merged.x += m_sums[i + 1].x;
      merged.y += m_sums[i + 1].y;
      merged.count += m_sums[i + 1].count;
    }
    m_sums[out] = merged;
  }
  m_sums.resize(out);
}

RunPoints::~RunPoints() {
  if (m_file) std::fclose(m_file);
}

void RunPoints::Clear() {
  m_inMemory.clear();
  m_inMemory.shrink_to_fit();
  if (m_file) std::fclose(m_file);
  // The next Add opens a new file when it finds null here, and the destructor would otherwise
  // close the old one twice.
  m_file = nullptr;
  m_count = 0;
  m_fileFailed = false;
  m_header.clear();
}

void RunPoints::Add(const ScanPoint& p) {
  if (m_inMemory.size() < kRunPointsInMemory) m_inMemory.push_back(p);
  // Counts points that did not reach the file too, so Count goes on after a failure while WriteCsv
  // reports it.
  ++m_count;
  // A failed creation is not tried again until Clear, since a file started later would lack the
  // earlier points.
  if (!m_file && !m_fileFailed) m_file = std::tmpfile();
  const std::string line = ScanCsvLine(p) + "\n";
  if (!m_file || std::fwrite(line.data(), 1, line.size(), m_file) != line.size())
    m_fileFailed = true;
}

bool RunPoints::WriteCsv(std::FILE* out) const {
  const std::string header = m_header.empty() ? ScanCsvHeader() + "\n" : m_header;
  bool ok = std::fwrite(header.data(), 1, header.size(), out) == header.size();
  // Without points there may be no file at all, and the header alone is a complete export.
  if (m_count == 0) return ok;
  // The flush brings out write errors still held in the buffer, and the stream must be flushed or
  // repositioned before it changes from writing to reading.
  if (!m_file || m_fileFailed || std::fflush(m_file) != 0 || std::fseek(m_file, 0, SEEK_SET) != 0)
    return false;
  char buf[1 << 16];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
    ok = std::fwrite(buf, 1, n, out) == n && ok;
  ok = !std::ferror(m_file) && ok;
  // Appending goes on at the end.
  return std::fseek(m_file, 0, SEEK_END) == 0 && ok;
}

std::string RunPoints::CsvText() const {
  std::string text;
  std::FILE* mem = std::tmpfile();
  if (!mem) return text;
  // If the export fails, the text stays empty instead of holding part of the run.
  if (WriteCsv(mem) && std::fseek(mem, 0, SEEK_SET) == 0) {
    char buf[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, mem)) > 0) text.append(buf, n);
  }
  std::fclose(mem);
  return text;
}

double NiceTickInterval(double span, int maxTicks) {
  if (!(span > 0.0) || !std::isfinite(span) || maxTicks < 1) return 1.0;
  const double raw = span / maxTicks;
  // Starts at the power of ten at or below the raw interval. A span of 80 with 6 ticks gives raw
  // 13.3 and unit 10; 10 is too small, so 20 is returned and makes 4 intervals.
  double unit = std::pow(10.0, std::floor(std::log10(raw)));
  for (;;) {
    for (const double m : {1.0, 2.0, 5.0})
      if (m * unit >= raw * (1.0 - 1e-9)) return m * unit;
    // Needed when raw lies above 5 units: for 8, the candidates 1, 2 and 5 fail and the next round
    // returns 10.
    unit *= 10.0;
  }
}

int TickDecimals(double interval) {
  if (!(interval > 0.0) || interval >= 1.0) return 0;
  // For 0.05 the logarithm gives 1.30, rounded up to 2 decimals. The small subtraction keeps 0.1
  // at 1 when its logarithm comes out a hair above 1.
  return std::clamp(static_cast<int>(std::ceil(-std::log10(interval) - 1e-9)), 0, 9);
}

TraceRgb TraceColour(int run) {
  // Tableau's ten: distinct for most forms of colour blindness as well.
  static constexpr TraceRgb kFirst[] = {
      {31, 119, 180}, {255, 127, 14},  {44, 160, 44},   {214, 39, 40},  {148, 103, 189},
      {140, 86, 75},  {227, 119, 194}, {127, 127, 127}, {188, 189, 34}, {23, 190, 207},
  };
  constexpr int kCount = static_cast<int>(std::size(kFirst));
  if (run >= 0 && run < kCount) return kFirst[run];
  // Past them: hue by the golden angle, mid saturation and value (HSV to RGB).
  const double h = std::fmod((run - kCount) * 137.508 + 15.0, 360.0) / 60.0;
  const double v = 0.78, s = 0.75;
  const double c = v * s;
  const double x = c * (1.0 - std::fabs(std::fmod(h, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(h)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  const double m = v - c;
  const auto byte = [m](double u) { return static_cast<int>(std::lround((u + m) * 255.0)); };
  return {byte(r), byte(g), byte(b)};
}

ScreenPos PlaceBeside(const ScreenRect& other, int w, int h, const ScreenRect& screen) {
  const int rightX = other.x + other.w + kBesideGapPx;
  const int leftX = other.x - kBesideGapPx - w;
  const int roomRight = screen.x + screen.w - rightX;
  const int roomLeft = other.x - kBesideGapPx - screen.x;
  int x = 0;
  // On a screen 1920 wide, a window at x 100 and 800 wide puts rightX at 908 and leaves 1012, so a
  // 600 wide window goes right.
  if (roomRight >= w)
    x = rightX;
  else if (roomLeft >= w)
    x = leftX;
  else
    x = roomRight >= roomLeft ? rightX : leftX;
  // Kept on the screen: the title bar and the left edge at least.
  x = std::max(screen.x, std::min(x, screen.x + screen.w - w));
  const int y = std::max(screen.y, std::min(other.y, screen.y + screen.h - h));
  return {x, y};
}

std::string ReadoutText(const PlotPoint& p, bool monitor, bool transmission) {
  char buf[80];
  const char* unit = transmission ? "dB" : "dBm";
  if (monitor)
    std::snprintf(buf, sizeof buf, "%.1f s  %.2f %s", p.x, p.y, unit);
  else
    std::snprintf(buf, sizeof buf, "%.3f nm  %.2f %s", p.x, p.y, unit);
  return buf;
}

MeterField ParseMeterField(const std::string& text) {
  MeterField f;
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    f.error = "Enter the power meter's address: tcp://HOST:PORT or /dev/usbtmcN.";
    return f;
  }
  // The last search cannot fail, since a character other than a blank was found above.
  const std::string trimmed = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  MeterAddress a;
  std::string why;
  if (!ParseMeterAddress(trimmed, &a, &why)) {
    f.error = "Power meter address: " + why;
    return f;
  }
  f.address = std::move(a);
  return f;
}

ParsedMeterQuery ParseMeterQueryField(const std::string& text) {
  ParsedMeterQuery f;
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) {
    f.error = "Enter the power meter's query that reads the power, such as " +
              std::string(kDefaultSavedMeterQuery) + ".";
    return f;
  }
  const std::string trimmed = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  // The length is measured after trimming, so surrounding blanks do not count towards the limit.
  if (trimmed.size() > kMaxMeterQuery) {
    f.error = "Power meter query: at most " + std::to_string(kMaxMeterQuery) + " characters.";
    return f;
  }
  if (!MeterQueryOk(trimmed)) {
    f.error = "Power meter query: printable ASCII characters only (no tabs or control bytes).";
    return f;
  }
  f.query = trimmed;
  return f;
}

ScanEnabling ScanEnablingOf(const ScanWindowState& s) {
  ScanEnabling e;
  const bool idle = !s.running;
  const bool meterScan = !s.monitor && s.meter;
  e.scanFields = idle && !s.monitor;
  e.intervalField = idle && s.monitor;
  e.modeChoice = idle;
  // The monitor reads the unit's power only.
  e.detectorChoice = idle && !s.monitor;
  // One conversation with the meter at a time: a test, or a run.
  e.meterAddress = idle && meterScan && !s.testing;
  e.meterOptions = e.meterAddress;
  e.testMeter = e.meterAddress;
  e.takeReference = e.meterAddress;
  e.clearReference = idle && s.haveReference;
  // A test holds back Start just for a run that would use the meter; a monitor or a scan of the
  // unit's power can start meanwhile.
  e.start = idle && !(meterScan && s.testing);
  e.stop = s.running;
  e.exportCsv = idle && s.haveRun;
  return e;
}

std::optional<double> PlottedValue(const ScanPoint& p) {
  if (!p.transmission) return p.powerDbm;
  // Tested before db is read, so a point without light leaves no value to plot.
  if (p.transmission->noLight) return std::nullopt;
  return p.transmission->db;
}

std::string MeterTestLine(bool ok, const std::string& identityOrFailure) {
  return (ok ? "Power meter: " : "Power meter test failed: ") + identityOrFailure + ".";
}

std::string MeterTestingLine(const std::string& address) {
  return "Asking the power meter at " + address + " who it is\u2026";
}

std::string WithMeterIdentity(const std::string& line, const std::string& identity) {
  if (identity.empty()) return line;
  return line + " Power meter: " + identity + ".";
}

std::string ReferenceName(const std::string& time) { return "Reference " + time; }

std::string TraceName(int number, const std::string& time, bool reference,
                      const std::string& againstReference) {
  // A reference run is named by its time alone; its number and againstReference are ignored.
  if (reference) return ReferenceName(time);
  std::string name = std::to_string(number) + "  " + time;
  if (!againstReference.empty()) name += " vs " + againstReference;
  return name;
}

std::string ReferenceEndLine(ScanEnd end, int64_t points, const std::string& endLine,
                             const std::string& name) {
  if (end == ScanEnd::Completed)
    return name + " taken: " + std::to_string(points) + (points == 1 ? " point." : " points.");
  return "No reference taken. " + endLine;
}

// ---------------------------------------------------------------------------------------

ScanReply SessionScanExchange::operator()(const Bytes& request) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checking the cancel and setting m_inRequest under one lock leaves Stop no gap: either the
    // cancel is seen here, or Stop finds the request marked.
    if (m_cancel.Cancelled()) return ScanReply{ScanReply::Kind::Stopped, {}, {}};
    m_inRequest = true;
    m_owner = std::this_thread::get_id();
  }
  // Sent without the mutex, because Stop needs it to end this very wait.
  const TxResult r = m_session.Request(request, true, kAnswerTimeout, kScanWindowOrigin);
  {
    // Waits for a Stop in progress, so its CancelWaitOf cannot fall on this thread's next request.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inRequest = false;
  }
  // A wait that Stop ended is no link failure.
  if (r.outcome == SendOutcome::TimedOut && r.error.kind == LinkError::None && m_cancel.Cancelled())
    return ScanReply{ScanReply::Kind::Stopped, {}, {}};
  // An answer that did arrive is passed on even after a cancel.
  return ScanReplyOf(r);
}

void SessionScanExchange::Stop() {
  // Has to come before the lock: a request that takes the mutex after Stop then sees the cancel
  // and is not sent.
  m_cancel.Cancel();
  // Held across the cancel (which only takes the session's short wait lock). A scan request
  // still queued behind another thread's is not reached; it sees the cancel when it ends.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_inRequest) m_session.CancelWaitOf(m_owner);
}

}  // namespace deze::ui
