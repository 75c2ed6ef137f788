// `sweep cont|step`: set-up, start, and with --wait the unit's progress reports to the end.
#include <algorithm>
#include <cmath>

#include "commands.h"
#include "exit_codes.h"
#include "ops/sweep.h"
#include "client/request_checks.h"

namespace deze::cli {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Tells the unit to stop; the answer is awaited even after Ctrl-C.
std::optional<Failure> StopSweep(UnitLink& link) {
  const ExchangeResult r = link.Exchange(BuildSwsp(), false);
  return r.failure;
}

}  // namespace

int RunSweep(Context& c, const SweepOptions& o) {
  SweepSetup f;
  // Refused here: what the set-up frame cannot carry as given.
  if (const auto refused = SweepSetupFor(o, &f)) return c.Usage(refused->Say());
  const Bytes request = BuildSwst(f);

  UnitLink& link = c.Link();
  // Reports can follow the set-up's answer closely: start looking right after the request.
  uint64_t next = link.Frames().End();
  const ExchangeResult started = link.Exchange(request);
  if (started.failure) return c.Fail(*started.failure);

  const double startNm = f.startPm / 1000.0;
  const double stopNm = f.stopPm / 1000.0;
  const std::string mode = o.stepped ? "stepped" : "continuous";
  if (c.opts.json) {
    Json j = c.Result("sweep");
    j["event"] = "started";
    j["mode"] = mode;
    j["startNm"] = startNm;
    j["stopNm"] = stopNm;
    if (o.stepped) {
      j["stepNm"] = f.stepPm / 1000.0;
      j["dwellMs"] = f.dwellMs;
    } else {
      j["speedNmPerS"] = *o.speed;
    }
    j["cycles"] = f.cycles;
    c.Emit(j);
  } else {
    std::string line = mode + " sweep started: " + Format3(startNm) + " to " + Format3(stopNm) + " nm, ";
    line += o.stepped ? "step " + Format3(f.stepPm / 1000.0) + " nm, dwell " +
                            std::to_string(f.dwellMs) + " ms, "
                      : std::to_string(static_cast<int>(*o.speed)) + " nm/s, ";
    line += std::to_string(f.cycles) + (f.cycles == 1 ? " cycle" : " cycles");
    c.Line(line);
  }
  if (!o.wait) return kExitOk;

  const auto silence = c.TimeoutOr(SweepReportSilence(f));
  const auto t0 = Clock::now();
  auto lastReport = t0;
  int reports = 0;
  std::string corrupt;  // why the last report was skipped, while nothing good followed
  ProgressView view(c, "sweep");
  constexpr auto kSlice = std::chrono::milliseconds(250);

  auto interrupted = [&]() {
    view.Finish();
    const auto failed = StopSweep(link);
    if (c.opts.json) {
      Json j = c.Result("sweep");
      j["event"] = "interrupted";
      j["sweepStopped"] = !failed.has_value();
      c.Emit(j);
    }
    if (failed) return c.Fail({failed->kind, "interrupted, and the sweep could not be stopped: " + failed->reason});
    c.Note("interrupted: sweep stopped");
    return static_cast<int>(kExitInterrupted);
  };

  for (;;) {
    const auto deadline = lastReport + silence;
    const std::optional<Bytes> frame =
        link.Frames().WaitFor(&next, "SWDN", std::min(deadline, Clock::now() + kSlice));
    if (c.stop.Requested()) return interrupted();
    if (!frame) {
      if (link.Lost()) return c.Fail(link.LostFailure());
      if (Clock::now() < deadline) continue;
      view.Finish();
      const auto failed = StopSweep(link);
      const std::string what =
          corrupt.empty() ? "no sweep report for " + Fixed(Seconds(silence), 1) + " s" : corrupt;
      return c.Fail({corrupt.empty() ? client::FailureKind::NoAnswer : client::FailureKind::Framing,
                     what + (failed ? "; stopping the sweep failed too" : "; sweep stopped")});
    }
    const DecodedAnswer a = DecodeAnswer(*frame);
    lastReport = Clock::now();
    if (a.kind == AnswerKind::StatusError) {
      view.Finish();
      StopSweep(link);
      return c.Fail(*UnitLink::AnswerFailure(a));
    }
    if (a.kind != AnswerKind::SweepReport) {
      // A damaged report is skipped, as the window skips it; it decides the exit code
      // only if nothing good follows.
      corrupt = UnitLink::AnswerFailure(a) ? UnitLink::AnswerFailure(a)->reason : "a sweep report was unreadable";
      continue;
    }
    corrupt.clear();
    ++reports;
    const double elapsed = Seconds(lastReport - t0);
    if (SweepReportEnds(f.mode, a.steppedActivity, a.continuousActivity)) {
      view.Finish();
      if (c.opts.json) {
        Json j = c.Result("sweep");
        j["event"] = "done";
        j["reports"] = reports;
        j["elapsedS"] = Round3(elapsed);
        c.Emit(j);
      } else {
        c.Line("sweep done: " + std::to_string(reports) + " reports in " + Fixed(elapsed, 1) + " s");
      }
      return kExitOk;
    }
    const int percent = SweepPercent(a.done, a.total);
    const double fraction = a.total > 0 ? static_cast<double>(a.done) / a.total : -1.0;
    const double remaining =
        a.done > 0 && a.total >= a.done ? elapsed * (a.total - a.done) / a.done : -1.0;
    if (c.opts.json) {
      Json j = c.Result("sweep");
      j["event"] = "progress";
      j["done"] = a.done;
      j["total"] = a.total;
      if (percent >= 0) j["percent"] = percent;
      j["elapsedS"] = Round3(elapsed);
      if (remaining >= 0) j["remainingS"] = Round3(remaining);
      c.Emit(j);
    } else {
      view.Show(a.done, a.total, fraction, remaining, "");
    }
  }
}

}  // namespace deze::cli
