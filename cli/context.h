// What every command gets: the global options, where results and errors go, the port
// (opened on first use), and the one-line error convention.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "answer_json.h"
#include "cli_prompter.h"
#include "client/describe.h"
#include "client/stop_token.h"
#include "client/trace.h"
#include "client/unit_link.h"

namespace deze::cli {

// The shared client library's names (UnitLink, Failure, StopToken, ...).
using namespace ::deze::client;

struct GlobalOptions {
  std::string port = "COM4";
  int baud = 115200;
  double timeoutS = 0.0;  // 0: the defaults
  bool json = false;
  std::string trace;  // file, "-" for stderr, empty for none
};

class Context {
 public:
  Context(const GlobalOptions& options, StopToken& stop, FILE* out = stdout, FILE* err = stderr,
          int inFd = 0);
  ~Context();

  // Port name and trace file; prints the error and gives the exit code when they are bad.
  bool Prepare(int* exitCode);

  // The port, created on first use (nothing is opened before the first request).
  UnitLink& Link();
  CliPrompter& Prompter() { return *m_prompter; }

  // "dezectl: PORT: reason" on stderr; returns the failure's exit code.
  int Fail(const Failure& f);
  // The same about something other than the port (a file).
  int FailAbout(const std::string& who, int exitCode, const std::string& reason);
  // "dezectl: reason" for a failure whose reason names what failed (a power meter).
  int FailNamed(const Failure& f);
  // "dezectl: usage: reason"; returns 2.
  int Usage(const std::string& reason);
  // A note on stderr that is not an error ("interrupted: sweep stopped").
  void Note(const std::string& text);

  // Results on stdout: a text line (control bytes escaped), a JSON object on one line.
  void Line(const std::string& text);
  void Emit(const Json& j);
  // The object every JSON result starts from.
  Json Result(const std::string& command) const;

  // --timeout as a duration; `fallback` when not given.
  std::chrono::milliseconds TimeoutOr(std::chrono::milliseconds fallback) const;

  const GlobalOptions opts;
  StopToken& stop;
  FILE* const out;
  FILE* const err;
  const int inFd;
  const bool outIsTty;
  const bool inIsTty;

 private:
  void RawLine(const std::string& text);

  PortSpec m_port;
  std::unique_ptr<Trace> m_trace;
  std::unique_ptr<CliPrompter> m_prompter;
  std::unique_ptr<UnitLink> m_link;
};

// A progress line: a bar rewritten in place on a terminal, plain lines otherwise.
class ProgressView {
 public:
  ProgressView(Context& c, std::string label);
  ~ProgressView();
  // fraction < 0: unknown. remainingS < 0: unknown. extra: e.g. "12.5 pages/s".
  void Show(int done, int total, double fraction, double remainingS, const std::string& extra);
  // Ends a bar so that following output starts on a fresh line.
  void Finish();

 private:
  Context& m_c;
  std::string m_label;
  bool m_bar;
  bool m_open = false;
  int m_lastPercent = -2;
};

// v with this many decimals.
std::string Fixed(double v, int decimals);
// "1:05" or "1:02:05".
std::string Clock(double seconds);

}  // namespace deze::cli
