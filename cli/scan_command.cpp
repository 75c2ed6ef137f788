// `scan` and `monitor`: the power scan and the power monitor of the core, their points
// streamed to stdout as they are measured (text, CSV or JSON), a progress bar on stderr
// when it is a terminal.
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "client/scan_link.h"
#include "commands.h"
#include "exit_codes.h"
#include "ops/scan_csv.h"
#include "ops/scan_limits.h"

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
  // fails (a busy port, the laser off) leaves stdout empty.
  void Started() {
    if (m_format == Format::Csv) m_c.Line(ScanCsvHeader());
  }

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
      j["timeS"] = Round3(p.seconds);
      m_c.Emit(j);
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "%6lld  %s nm  %s nm  %s dBm  %s s",
                    static_cast<long long>(p.index), Format3(p.setNm).c_str(),
                    Format3(p.readNm).c_str(), Format3(p.powerDbm).c_str(),
                    Fixed(p.seconds, 3).c_str());
      m_c.Line(line);
    }
    ++m_points;
    if (m_bar) Bar(pr);
  }

  // The closing line: JSON's "done" event, a note on stderr otherwise.
  void End(ScanEnd end, const std::string& message) {
    EndBar();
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
  void Bar(const ScanProgress& pr) {
    std::string tail = std::to_string(pr.done);
    if (pr.total > 0) tail += "/" + std::to_string(pr.total);
    tail += " points";
    if (pr.remainingS >= 0) tail += "  " + Clock(pr.remainingS) + " left";
    if (pr.total > 0) {
      constexpr int kWidth = 30;
      const double f = std::min(1.0, static_cast<double>(pr.done) / static_cast<double>(pr.total));
      const int filled = static_cast<int>(f * kWidth);
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(kWidth - filled), '-');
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

std::optional<Format> FormatOf(Context& c, bool csv, int* exitCode) {
  if (csv && c.opts.json) {
    *exitCode = c.Usage("--csv and --json exclude each other");
    return std::nullopt;
  }
  return csv ? Format::Csv : c.opts.json ? Format::Json : Format::Text;
}

ScanContext StartedBy(PointPrinter& printer) {
  ScanContext ctx;
  ctx.started = [&printer] { printer.Started(); };
  return ctx;
}

// The exit code for how a run ended; the points printed so far stay printed.
int Ended(Context& c, ScanLink& link, PointPrinter& printer, ScanEnd end,
          const std::string& message) {
  printer.End(end, message);
  if (end == ScanEnd::Completed) return kExitOk;
  if (end == ScanEnd::Stopped) {
    c.Note("interrupted after " + std::to_string(printer.Points()) + " points");
    return kExitInterrupted;
  }
  return c.Fail(*link.FailureOf(end, message));
}

}  // namespace

int RunScanCommand(Context& c, const ScanCommandOptions& o) {
  int code = kExitOk;
  const auto format = FormatOf(c, o.csv, &code);
  if (!format) return code;
  if (const auto refused = CheckScanSettings(o.settings)) return c.Usage(ScanRefusalText(*refused));

  ScanLink link(c.Link(), c.stop);
  PointPrinter printer(c, "scan", *format);
  const ScanResult r = RunScan(
      o.settings, link.Exchange(), link.Cancel(),
      [&](const ScanPoint& p, const ScanProgress& pr) { printer.Point(p, pr); },
      StartedBy(printer));
  return Ended(c, link, printer, r.end, r.message);
}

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
