// `scan` and `monitor`: the power scan and the power monitor of the core, their points
// streamed to stdout as they are measured (text, CSV or JSON), a progress bar on stderr
// when it is a terminal.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "client/scan_link.h"
#include "client/scan_meter.h"
#include "commands.h"
#include "exit_codes.h"
#include "ops/scan_csv.h"
#include "ops/scan_limits.h"
#include "wire/text_escape.h"

namespace deze::cli {

namespace {

enum class Format { Text, Csv, Json };

// Writes each point as it comes, and the bar on a terminal's stderr.
class PointPrinter {
 public:
  PointPrinter(Context& c, const char* command, Format format)
      : m_c(c), m_command(command), m_format(format), m_bar(::isatty(::fileno(c.err)) == 1) {}
  ~PointPrinter() { EndBar(); }

  // The run has passed its start checks: CSV gets its header now, so that a start that
  // fails (a busy port, the laser off, no meter) leaves stdout empty. With a meter, its
  // notes come first.
  void Started(const ScanMeterNotes* notes) {
    if (m_format == Format::Csv && notes) {
      std::string text = ScanMeterCsvNotes(*notes);
      while (!text.empty()) {
        const auto eol = text.find('\n');
        m_c.Line(text.substr(0, eol));
        text.erase(0, eol + 1);
      }
      m_c.Line(ScanMeterCsvHeader());
    } else if (m_format == Format::Csv) {
      m_c.Line(ScanCsvHeader());
    } else if (m_format == Format::Json && notes) {
      // The reference key is left out when there is no reference, so a reader has to test for it;
      // the other keys are there in each meter event.
      Json j = m_c.Result(m_command);
      j["event"] = "meter";
      j["meter"] = ValidUtf8(notes->meter);
      j["query"] = notes->query;
      j["unit"] = notes->unit;
      if (!notes->reference.empty()) j["reference"] = ValidUtf8(notes->reference);
      m_c.Emit(j);
    } else if (notes) {
      m_c.Line("meter: " + notes->meter);
    }
  }

  // Takes the bar off, writes one line, counts the point, then draws the bar again beneath it. The
  // order matters when stdout and stderr share a terminal, where the line would otherwise run on
  // from the bar.
  void Point(const ScanPoint& p, const ScanProgress& pr) {
    EndBar();
    if (m_format == Format::Csv) {
      m_c.Line(ScanCsvLine(p));
    } else if (m_format == Format::Json) {
      Json j = m_c.Result(m_command);
      j["event"] = "point";
      j["index"] = p.index;
      j["setNm"] = Round3(p.setNm);
      j["readNm"] = Round3(p.readNm);
      j["powerDbm"] = Round3(p.powerDbm);
      // A point with a meter value must carry a transmission as well, since p.transmission is read
      // below without a test of its own. Without a meter the three keys are absent, which is not
      // the same as null.
      if (p.meter) {
        // No light has no level: null, and said so.
        j["meterDbm"] = p.meter->noLight ? Json() : Json(Round3(p.meter->db));
        j["transmissionDb"] = p.transmission->noLight ? Json() : Json(Round3(p.transmission->db));
        j["noLight"] = p.meter->noLight;
      }
      j["timeS"] = Round3(p.seconds);
      m_c.Emit(j);
    } else {
      char line[200];
      std::string meter;
      if (p.meter) {
        meter = p.meter->noLight ? "  no light"
                                 : "  meter " + Format3(p.meter->db) + " dBm  " +
                                       Format3(p.transmission->db) + " dB";
      }
      std::snprintf(line, sizeof line, "%6lld  %s nm  %s nm  %s dBm%s  %s s",
                    static_cast<long long>(p.index), Format3(p.setNm).c_str(),
                    Format3(p.readNm).c_str(), Format3(p.powerDbm).c_str(), meter.c_str(),
                    Fixed(p.seconds, 3).c_str());
      m_c.Line(line);
    }
    ++m_points;
    if (m_bar) Bar(pr);
  }

  // The closing line: JSON's "done" event, a note on stderr otherwise.
  void End(ScanEnd end, const std::string& message) {
    EndBar();
    // Only JSON gets a line here. For text and CSV the call just clears the bar, and Ended() then
    // writes the note or the error.
    if (m_format == Format::Json) {
      Json j = m_c.Result(m_command);
      j["event"] = "done";
      j["end"] = ScanEndText(end);
      j["points"] = m_points;
      if (!message.empty() && end != ScanEnd::Completed) j["message"] = message;
      m_c.Emit(j);
    }
  }

  int64_t Points() const { return m_points; }

 private:
  // Without a total there is no bar or percentage, only the count, and a negative remainingS
  // leaves out the time left. With 50 of 200 points done, f is 0.25, filled is 7 (7.5 cut down),
  // and the line shows 7 '#', 23 '-' and 25%.
  void Bar(const ScanProgress& pr) {
    std::string tail = std::to_string(pr.done);
    if (pr.total > 0) tail += "/" + std::to_string(pr.total);
    tail += " points";
    if (pr.remainingS >= 0) tail += "  " + Clock(pr.remainingS) + " left";
    if (pr.total > 0) {
      constexpr int kWidth = 30;
      // Capped at 1, because more points than the total would make kWidth - filled negative, and
      // the cast to size_t would turn that into a huge length.
      const double f = std::min(1.0, static_cast<double>(pr.done) / static_cast<double>(pr.total));
      const int filled = static_cast<int>(f * kWidth);
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(kWidth - filled), '-');
      // \r goes back to the first column and \033[K erases to the end of the line, so a shorter
      // text leaves nothing of a longer one behind.
      std::fprintf(m_c.err, "\r\033[K%s [%s] %3d%%  %s", m_command, bar.c_str(),
                   static_cast<int>(f * 100.0), tail.c_str());
    } else {
      std::fprintf(m_c.err, "\r\033[K%s  %s", m_command, tail.c_str());
    }
    std::fflush(m_c.err);
    m_barShown = true;
  }
  // Clears the bar so that a point or a message starts on a clean line.
  void EndBar() {
    // With no bar on show nothing is written, which keeps the escape codes out of a stderr that is
    // a file or a pipe.
    if (!m_barShown) return;
    std::fputs("\r\033[K", m_c.err);
    std::fflush(m_c.err);
    m_barShown = false;
  }

  Context& m_c;
  const char* m_command;
  Format m_format;
  bool m_bar;
  bool m_barShown = false;
  int64_t m_points = 0;
};

// Gives the output format, or nothing after a usage error, in which case the caller returns
// *exitCode. On success *exitCode is left alone.
std::optional<Format> FormatOf(Context& c, bool csv, int* exitCode) {
  if (csv && c.opts.json) {
    *exitCode = c.Usage("--csv and --json exclude each other");
    return std::nullopt;
  }
  return csv ? Format::Csv : c.opts.json ? Format::Json : Format::Text;
}

// The start hook for runs without a meter: a null notes pointer makes Started() write at most the
// CSV header. The hook holds the printer by reference, so the context must not outlive it.
ScanContext StartedBy(PointPrinter& printer) {
  ScanContext ctx;
  ctx.started = [&printer] { printer.Started(nullptr); };
  return ctx;
}

// The exit code for how a run ended; the points printed so far stay printed.
int Ended(Context& c, ScanLink& link, PointPrinter& printer, ScanEnd end,
          const std::string& message, const ScanMeterLink* meter = nullptr) {
  printer.End(end, message);
  if (end == ScanEnd::Completed) return kExitOk;
  if (end == ScanEnd::Stopped) {
    c.Note("interrupted after " + std::to_string(printer.Points()) + " points");
    return kExitInterrupted;
  }
  // The meter is looked at before the link, so that its failure is not reported as one of the
  // port. For what is left FailureOf() has to give a failure, as its result is used without a
  // test.
  if (meter && meter->LastFailure()) return c.FailNamed(*meter->LastFailure());
  return c.Fail(*link.FailureOf(end, message));
}

// The meter's address, query and unit from the command line; a usage error's exit code
// when they are not good.
std::optional<std::pair<MeterAddress, MeterOptions>> MeterFrom(Context& c,
                                                               const MeterCommandOptions& o,
                                                               int* exitCode) {
  std::pair<MeterAddress, MeterOptions> m;
  std::string error;
  if (!ParseMeterAddress(o.address, &m.first, &error)) {
    *exitCode = c.Usage(error);
    return std::nullopt;
  }
  if (!ParseMeterUnit(o.unit, &m.second.unit)) {
    *exitCode = c.Usage("--meter-unit is dBm or W");
    return std::nullopt;
  }
  if (o.query.empty() || o.query.find_first_of("\r\n") != std::string::npos) {
    *exitCode = c.Usage("--meter-query is one line");
    return std::nullopt;
  }
  m.second.query = o.query;
  return m;
}

}  // namespace

// Checks the format, the settings, the meter options and the reference file before the ScanLink is
// made, then runs the scan with or without a meter. Each point goes from RunScan() through the
// lambda to the printer, and Ended() turns the result into the exit code.
int RunScanCommand(Context& c, const ScanCommandOptions& o) {
  int code = kExitOk;
  const auto format = FormatOf(c, o.csv, &code);
  if (!format) return code;
  if (const auto refused = CheckScanSettings(o.settings)) return c.Usage(ScanRefusalText(*refused));

  if (o.meter.address.empty()) {
    if (!o.reference.empty()) return c.Usage("--reference needs --meter");
    ScanLink link(c.Link(), c.stop);
    PointPrinter printer(c, "scan", *format);
    const ScanResult r = RunScan(
        o.settings, link.Exchange(), link.Cancel(),
        [&](const ScanPoint& p, const ScanProgress& pr) { printer.Point(p, pr); },
        StartedBy(printer));
    return Ended(c, link, printer, r.end, r.message);
  }

  const auto meterSpec = MeterFrom(c, o.meter, &code);
  if (!meterSpec) return code;
  std::vector<ScanPoint> reference;
  if (!o.reference.empty()) {
    std::string error;
    if (!LoadScanCsv(o.reference, &reference, &error))
      return c.FailAbout("--reference", kExitUsage, error);
  }
  ScanMeterLink meter(meterSpec->first, meterSpec->second, &c.stop);
  ScanLink link(c.Link(), c.stop);
  PointPrinter printer(c, "scan", *format);
  ScanContext ctx;
  ctx.meter = meter.Hooks();
  // The context holds a pointer to the local vector, which has to stay alive until RunScan()
  // returns.
  if (!o.reference.empty()) ctx.reference = &reference;
  // The notes are asked for when the run reports its start, not while the context is set up, and
  // live only for the call to Started().
  ctx.started = [&] {
    const ScanMeterNotes notes = meter.Notes(o.reference);
    printer.Started(&notes);
  };
  const ScanResult r = RunScan(
      o.settings, link.Exchange(), link.Cancel(),
      [&](const ScanPoint& p, const ScanProgress& pr) { printer.Point(p, pr); }, ctx);
  // A reference that does not fit is the operator's to fix: a usage error, before anything.
  if (r.end == ScanEnd::Refused && !r.meterFailed && !o.reference.empty() &&
      ReferenceMismatch(o.settings, reference))
    return c.FailAbout("--reference", kExitUsage, r.message);
  // The meter is handed over only when it was what failed, so that Ended() does not blame it for a
  // fault on the link.
  return Ended(c, link, printer, r.end, r.message, r.meterFailed ? &meter : nullptr);
}

// Takes a single reading from the meter alone: no ScanLink is made. Read() runs only after a good
// Open(), so e holds the first failure and v is used only once it has been filled.
int RunMeterCommand(Context& c, const MeterCommandOptions& o) {
  int code = kExitOk;
  const auto meterSpec = MeterFrom(c, o, &code);
  if (!meterSpec) return code;
  PowerMeter meter(meterSpec->first, meterSpec->second, &c.stop);
  MeterValue v;
  std::optional<MeterError> e = meter.Open();
  if (!e) e = meter.Read(&v);
  if (e) return c.FailNamed(MeterFailure(meter.Address(), *e));
  const bool dark = v.kind == MeterValue::Kind::NoLight;
  if (c.opts.json) {
    Json j = c.Result("meter");
    j["meter"] = ValidUtf8(meter.Identity());
    j["query"] = meterSpec->second.query;
    j["dbm"] = dark ? Json() : Json(Round3(v.dbm));
    j["noLight"] = dark;
    c.Emit(j);
  } else {
    c.Line("meter: " + meter.Identity());
    c.Line(dark ? "no light" : Format3(v.dbm) + " dBm");
  }
  return kExitOk;
}

// Takes the same path as a scan without a meter, so points come out in the same three formats and
// the run ends through Ended().
int RunMonitorCommand(Context& c, const MonitorCommandOptions& o) {
  int code = kExitOk;
  const auto format = FormatOf(c, o.csv, &code);
  if (!format) return code;
  if (const auto refused = CheckMonitorSettings(o.settings))
    return c.Usage(ScanRefusalText(*refused));

  ScanLink link(c.Link(), c.stop);
  PointPrinter printer(c, "monitor", *format);
  const MonitorResult r = RunMonitor(
      o.settings, link.Exchange(), link.Cancel(),
      [&](const ScanPoint& p, const ScanProgress& pr) { printer.Point(p, pr); },
      StartedBy(printer));
  return Ended(c, link, printer, r.end, r.message);
}

}  // namespace deze::cli
