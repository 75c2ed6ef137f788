/*
 * Holds one run's port, trace and prompter, and sends results to `out` and messages to `err`.
 * Prepare has to succeed before Link or Prompter is used, since it fills in the port and creates
 * the prompter; Link then builds the UnitLink at first use and hands back the same one afterwards.
 * The failure helpers print and return an exit code, so a command can end with `return c.Fail(f)`.
 * ProgressView writes to the same `out`, as a redrawn bar on a terminal and as plain lines
 * elsewhere.
 */
#include "context.h"

#include <unistd.h>

#include <cmath>

#include "exit_codes.h"
#include "wire/text_escape.h"

namespace deze::cli {

Context::Context(const GlobalOptions& options, StopToken& stopToken, FILE* outFile, FILE* errFile,
                 int in)
    : opts(options),
      stop(stopToken),
      out(outFile),
      err(errFile),
      inFd(in),
      outIsTty(::isatty(::fileno(outFile)) == 1),
      inIsTty(::isatty(in) == 1) {}

Context::~Context() {
  m_link.reset();  // closes the port before the prompter and trace it uses go away
}

bool Context::Prepare(int* exitCode) {
  std::string error;
  if (!ParsePort(opts.port, opts.baud, &m_port, &error)) {
    *exitCode = Usage(error);
    return false;
  }
  // Without --trace, m_trace stays null and Link passes that null pointer on.
  if (!opts.trace.empty()) {
    m_trace = std::make_unique<Trace>();
    if (!m_trace->Open(opts.trace, &error)) {
      *exitCode = Usage("--trace: " + error);
      return false;
    }
  }
  m_prompter = std::make_unique<CliPrompter>(stop, m_port.name, inFd, err);
  AskPolicy policy;
  // A starting policy only: RunFwFlash replaces it with one that also carries --yes and --retries.
  policy.interactive = inIsTty;
  m_prompter->SetPolicy(policy);
  return true;
}

UnitLink& Context::Link() {
  if (!m_link) {
    m_link = std::make_unique<UnitLink>(m_port, stop, m_trace.get());
    // The sink captures `this`, which holds because the Context owns the link and destroys it
    // first.
    m_link->m_remarkSink = [this](const std::string& remark) { Note("note: " + remark); };
    // 0 leaves the link's own wait in place; 2.5 becomes 2500 ms.
    if (opts.timeoutS > 0)
      m_link->SetAnswerWait(std::chrono::milliseconds(std::llround(opts.timeoutS * 1000.0)));
  }
  return *m_link;
}

int Context::FailAbout(const std::string& who, int exitCode, const std::string& reason) {
  // Results are flushed first, so that they come before the message when both streams go to the
  // same place.
  std::fflush(out);
  std::fprintf(err, "dezectl: %s: %s\n", EscapeControls(who).c_str(),
               EscapeControls(reason).c_str());
  std::fflush(err);
  return exitCode;
}

int Context::Fail(const Failure& f) {
  return FailAbout(m_port.name, ExitCodeFor(f.kind), f.reason);
}

int Context::FailNamed(const Failure& f) {
  std::fflush(out);
  std::fprintf(err, "dezectl: %s\n", EscapeControls(f.reason).c_str());
  std::fflush(err);
  return ExitCodeFor(f.kind);
}

int Context::Usage(const std::string& reason) {
  // No port name here: Prepare also calls this when the port itself could not be parsed.
  std::fprintf(err, "dezectl: usage: %s (see dezectl --help)\n", EscapeControls(reason).c_str());
  std::fflush(err);
  return kExitUsage;
}

void Context::Note(const std::string& text) {
  std::fflush(out);
  std::fprintf(err, "dezectl: %s: %s\n", EscapeControls(m_port.name).c_str(),
               EscapeControls(text).c_str());
  std::fflush(err);
}

// Text lines carry what the unit and the mapping files said: their control bytes are
// escaped, so that they cannot drive the terminal.
void Context::Line(const std::string& text) { RawLine(EscapeControls(text)); }

void Context::RawLine(const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

// ASCII JSON: text that is not valid UTF-8 gets U+FFFD instead of aborting the dump, and
// control characters are \u escapes, harmless on a terminal too.
void Context::Emit(const Json& j) {
  // An indent of -1 keeps the object on one line. The dump has already escaped control characters,
  // so it goes to RawLine and not through Line.
  RawLine(j.dump(-1, ' ', true, Json::error_handler_t::replace));
}

Json Context::Result(const std::string& command) const {
  // Json keeps insertion order, so "command" and "port" come before the fields a command adds.
  Json j;
  j["command"] = command;
  j["port"] = m_port.name;
  return j;
}

std::chrono::milliseconds Context::TimeoutOr(std::chrono::milliseconds fallback) const {
  if (opts.timeoutS <= 0) return fallback;
  return std::chrono::milliseconds(std::llround(opts.timeoutS * 1000.0));
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Clock(double seconds) {
  // Rounding comes before the split into fields, so 59.6 gives "1:00" and not "0:60". Negative
  // times count as 0.
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

ProgressView::ProgressView(Context& c, std::string label)
    : m_c(c), m_label(std::move(label)), m_bar(c.outIsTty) {}

ProgressView::~ProgressView() { Finish(); }

void ProgressView::Show(int done, int total, double fraction, double remainingS,
                        const std::string& extra) {
  // -1 stands for unknown and differs from m_lastPercent's initial -2, so a first report with an
  // unknown share is still printed. Rounding down keeps 99.9% at 99.
  const int percent = fraction < 0 ? -1 : static_cast<int>(std::floor(fraction * 100.0));
  std::string tail = std::to_string(done) + "/" + std::to_string(total);
  if (!extra.empty()) tail += "  " + extra;
  if (remainingS >= 0) tail += "  " + Clock(remainingS) + " left";
  if (m_bar) {
    constexpr int kWidth = 30;
    // The cap at 1.0 keeps `filled` within 30; beyond that, kWidth - filled would be negative and
    // turn into a huge size. A fraction of 0.5 gives 15 '#' and 15 '-'.
    const double f = fraction < 0 ? 0.0 : std::min(1.0, fraction);
    const int filled = static_cast<int>(f * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '-');
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", percent < 0 ? 0 : percent);
    // Goes back to the line's start and clears it, so a shorter text leaves no remains of the
    // longer one before it.
    std::fprintf(m_c.out, "\r\033[K%s [%s] %s  %s", m_label.c_str(), bar.c_str(), pct,
                 tail.c_str());
    std::fflush(m_c.out);
    m_open = true;
    return;
  }
  // Plain lines: one per visible change, not one per report.
  if (percent == m_lastPercent && done != total) return;
  m_lastPercent = percent;
  std::string line =
      m_label + " " + (percent < 0 ? std::string("?") : std::to_string(percent)) + "%  " + tail;
  m_c.Line(line);
}

void ProgressView::Finish() {
  // Clearing m_open makes a second call harmless: the destructor adds no further newline after an
  // explicit Finish.
  if (m_bar && m_open) {
    std::fputc('\n', m_c.out);
    std::fflush(m_c.out);
  }
  m_open = false;
}

}  // namespace deze::cli
