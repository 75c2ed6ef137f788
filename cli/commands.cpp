// The one-request commands, power reading and watching, `raw` and `ports`.
#include "commands.h"

#include <cctype>
#include <cmath>
#include <ctime>

#include "exit_codes.h"
#include "link/port_names.h"
#include "client/request_checks.h"
#include "ops/scan_limits.h"

namespace deze::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Sends a request; on failure prints the error line and returns its exit code.
int Exchange(Context& c, const Bytes& request, ExchangeResult* r) {
  *r = c.Link().Exchange(request);
  // r is filled in either way, so a caller can still look at it after a failure. Simple tests the
  // returned code as a condition, which relies on kExitOk being zero.
  if (r->failure) return c.Fail(*r->failure);
  return kExitOk;
}

// The answer's own fields on top of a result object (the code, status and kind are the
// command's business; the window's list lines are text output).
Json WithFields(Json j, const DecodedAnswer& a) {
  const Json fields = AnswerJson(a);
  for (const auto& [key, value] : fields.items()) {
    if (key == "code" || key == "status" || key == "kind" || key == "lines") continue;
    j[key] = value;
  }
  return j;
}

// Prints a one-request command's answer: the window's list lines, or one given line.
int Simple(Context& c, const std::string& command, const Bytes& request,
           std::string (*text)(const DecodedAnswer&)) {
  ExchangeResult r;
  if (int e = Exchange(c, request, &r)) return e;
  if (c.opts.json) {
    c.Emit(WithFields(c.Result(command), r.answer));
  } else if (text) {
    c.Line(text(r.answer));
  } else {
    for (const std::string& line : r.answer.lines) c.Line(line);
  }
  return kExitOk;
}

std::string WavelengthText(const DecodedAnswer& a) { return Format3(a.wavelengthNm) + " nm"; }

// Local time without a zone offset. Seconds and milliseconds come from the same instant, so they
// cannot disagree: 12.345 s after the epoch gives secs 12 and ms 345.
std::string LocalTime(std::chrono::system_clock::time_point t, bool withDate) {
  const auto since = t.time_since_epoch();
  const std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  if (withDate) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  } else {
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  }
  return buf;
}

// Value of one hexadecimal digit, or -1 for anything else. Letters are folded to lower case first,
// so B becomes b and gives 11.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

// Works from the system's port lists and does not use the link, so it needs no unit to answer.
int RunPorts(Context& c) {
  const PortRoots roots = SystemPortRoots();
  const auto mappings = ListComMappings(roots);
  const auto ports = ListSystemPorts(roots);
  if (c.opts.json) {
    Json j;
    j["command"] = "ports";
    j["mappingDir"] = roots.mappings;
    j["mappings"] = Json::array();
    for (const ComMapping& m : mappings) {
      Json entry = {{"com", m.com},
                    {"link", m.link},
                    {"target", m.target},
                    {"present", m.present},
                    {"url", m.url}};
      if (!m.note.empty()) entry["note"] = "skipped: " + m.note;
      j["mappings"].push_back(entry);
    }
    j["ports"] = Json::array();
    for (const SystemPort& p : ports)
      j["ports"].push_back({{"path", p.path}, {"driver", p.driver}, {"byId", p.byId}});
    c.Emit(j);
    return kExitOk;
  }
  c.Line("COM names (" + (roots.mappings.empty() ? std::string("no config directory") : roots.mappings) + "):");
  if (mappings.empty()) c.Line("  none; COMn without a link opens " + UnmappedComTarget());
  for (const ComMapping& m : mappings) {
    if (!m.note.empty()) {
      c.Line("  " + m.com + ": skipped (" + m.note + ")");
      continue;
    }
    c.Line("  " + m.com + " -> " + m.target + (m.url ? "  (network)" : "") +
           (m.present ? "" : "  (missing)"));
  }
  c.Line("Serial ports:");
  if (ports.empty()) c.Line("  none found");
  for (const SystemPort& p : ports) {
    c.Line("  " + p.path + (p.driver.empty() ? "" : "  [" + p.driver + "]"));
    for (const std::string& id : p.byId) c.Line("    " + id);
  }
  return kExitOk;
}

int RunInfo(Context& c) { return Simple(c, "info", BuildSnfv(), nullptr); }
int RunState(Context& c) { return Simple(c, "state", BuildStat(), nullptr); }
int RunWlGet(Context& c) { return Simple(c, "wl get", BuildGtwl(), WavelengthText); }

int RunWlSet(Context& c, double nm) {
  int32_t pm = 0;
  // WavelengthPm checks nm and fills pm in one call, so a refused wavelength ends here and no
  // request is sent.
  if (const auto refused = WavelengthPm(nm, &pm)) return c.Usage(refused->Say());
  return Simple(c, "wl set", BuildGowlPm(pm), WavelengthText);
}

int RunWlStep(Context& c, bool up, long long pm) {
  // Checked while still a long long: after the cast to 32 bits an oversized step could pass as a
  // small one.
  if (const auto refused = StepRefusal(pm)) return c.Usage(refused->Say());
  const auto step = static_cast<int32_t>(pm);
  return Simple(c, up ? "wl up" : "wl down", up ? BuildUpwl(step) : BuildDnwl(step), WavelengthText);
}

int RunLaser(Context& c, bool on) {
  if (on) {
    // Simple takes a plain function pointer, so these lambdas must not capture anything.
    return Simple(c, "laser on", BuildLson(), [](const DecodedAnswer& a) {
      return "laser on: wavelength " + Format3(a.wavelengthNm) + " nm, range " +
             Format3(a.rangeFromNm) + " to " + Format3(a.rangeToNm) + " nm";
    });
  }
  return Simple(c, "laser off", BuildLsof(), [](const DecodedAnswer&) { return std::string("laser off"); });
}

int RunRefScan(Context& c) {
  return Simple(c, "ref scan", BuildSref(),
                [](const DecodedAnswer&) { return std::string("power reference scan done"); });
}

int RunSweepStop(Context& c) {
  return Simple(c, "sweep stop", BuildSwsp(), [](const DecodedAnswer&) { return std::string("sweep stopped"); });
}

// One loop serves both the single reading and the watch: without --watch it returns after the
// first reading. The options are checked before the first exchange, so a usage error sends nothing
// to the unit.
int RunPower(Context& c, const PowerOptions& o) {
  if (o.csv && c.opts.json) return c.Usage("--csv and --json exclude each other");
  // Written as a negated comparison so that NaN, for which every ordering test is false, is
  // refused too; isfinite catches infinity.
  if (!(o.intervalS > 0.0) || !std::isfinite(o.intervalS)) return c.Usage("--interval must be more than 0 s");
  if (o.watchS && (*o.watchS < 0.0 || !std::isfinite(*o.watchS)))
    return c.Usage("--watch takes a duration in seconds (0: until Ctrl-C)");
  // Watching is a monitor of the power alone: the monitor's limits, so that no interval
  // overflows the clock or reads back to back.
  if (o.watchS) {
    if (const auto refused = CheckMonitorSettings(MonitorSettings{o.intervalS, *o.watchS}))
      return c.Usage(ScanRefusalText(*refused));
  }

  // The steady clock sets the schedule, so a change of the system time does not shift the
  // readings; the system clock supplies the printed times and the elapsed seconds.
  const auto start = Clock::now();
  const auto wallStart = std::chrono::system_clock::now();
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.intervalS));
  // --watch 0 gives an end equal to the start, which would stop after one reading; this flag keeps
  // the end test from applying.
  const bool forever = o.watchS && *o.watchS == 0.0;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.watchS.value_or(0.0)));
  if (o.csv) c.Line("time,elapsed_s,power_dbm");

  for (long n = 0;; ++n) {
    // Taken before the request, so the time printed is when the reading was asked for, not when
    // the answer arrived.
    const auto wall = std::chrono::system_clock::now();
    ExchangeResult r = c.Link().Exchange(BuildLspw());
    if (r.failure) {
      if (r.failure->kind == client::FailureKind::Interrupted) {
        c.Note("interrupted");
        return kExitInterrupted;
      }
      return c.Fail(*r.failure);
    }
    const double elapsed = std::chrono::duration<double>(wall - wallStart).count();
    char elapsedText[32];
    std::snprintf(elapsedText, sizeof elapsedText, "%.3f", elapsed);
    const std::string power = Format3(r.answer.powerDbm);
    if (c.opts.json) {
      Json j = c.Result("power");
      if (o.watchS) {
        j["time"] = LocalTime(wall, true);
        j["elapsedS"] = Round3(elapsed);
      }
      j["powerDbm"] = Round3(r.answer.powerDbm);
      c.Emit(j);
    } else if (o.csv) {
      c.Line(LocalTime(wall, true) + "," + elapsedText + "," + power);
    } else if (o.watchS) {
      c.Line(LocalTime(wall, false) + "  " + power + " dBm");
    } else {
      c.Line(power + " dBm");
    }
    if (!o.watchS) return kExitOk;
    // Checked after each reading, or a watch with no end would go on reading for nobody.
    if (std::ferror(c.out)) return kExitOk;  // the reader went away (a closed pipe)
    // Each time is counted from the start, not from the last reading, so exchange times do not add
    // up into drift. The end is exclusive: --watch 3 at --interval 1 reads at 0, 1 and 2 s, then
    // next is 3 s and the command returns without a last wait.
    const auto next = start + interval * (n + 1);
    if (!forever && next >= end) return kExitOk;
    if (c.stop.WaitUntil(next)) {
      c.Note("interrupted");
      return kExitInterrupted;
    }
  }
}

int RunRaw(Context& c, const std::string& codeArg, const std::vector<std::string>& hex) {
  std::string code;
  for (char ch : codeArg) code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  // A first check with an empty payload, so that a bad code is reported before any complaint about
  // the payload; the real size is checked once the digits are counted.
  if (const auto refused = RawRefusal(code, 0)) return c.Usage(refused->Say());
  std::string digits;
  for (const std::string& arg : hex) {
    std::string a = arg;
    // Prefixes and separators are dropped and the digits of all arguments are joined before
    // pairing: 0x12:34 and AB give 1234AB, which is 3 bytes. A byte may therefore be split between
    // two arguments.
    if (a.size() >= 2 && a[0] == '0' && (a[1] == 'x' || a[1] == 'X')) a.erase(0, 2);
    for (char ch : a) {
      if (ch == ' ' || ch == ':' || ch == '_') continue;
      if (HexDigit(ch) < 0) return c.Usage("payload byte '" + arg + "' is not hexadecimal");
      digits.push_back(ch);
    }
  }
  // Must come before the pairing loop, which reads two digits at a time; an odd count would leave
  // the last one without a partner.
  if (digits.size() % 2 != 0)
    return c.Usage("the payload is counted in 16-bit words: give an even number of bytes");
  if (const auto refused = RawRefusal(code, digits.size() / 2)) return c.Usage(refused->Say());
  Bytes payload;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    payload.push_back(static_cast<uint8_t>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));

  const Bytes request = BuildFrame(code, payload);
  const ExchangeResult r = c.Link().Exchange(request);
  // The frame is shown whenever there is one, even beside a failure, which is reported after it
  // and decides the exit code.
  if (!r.frame.empty()) {
    if (c.opts.json) {
      Json j = c.Result("raw");
      j["request"] = ToHex(request);
      j["answer"] = ToHex(r.frame);
      j["decoded"] = AnswerJson(r.answer);
      c.Emit(j);
    } else {
      c.Line("> " + ToHex(request) + "  (" + DescribeRequest(request) + ")");
      c.Line("< " + ToHex(r.frame) + "  (" + DescribeAnswer(r.answer) + ")");
      for (const std::string& line : r.answer.lines) c.Line("  " + line);
    }
  }
  if (r.failure) return c.Fail(*r.failure);
  return kExitOk;
}

}  // namespace deze::cli
