// `sweep cont|step`: set-up, start, and with --wait the unit's progress reports to the end,
// followed by the shared sweep follower and rendered here as text or JSON.
#include "client/request_checks.h"
#include "client/sweep_follower.h"
#include "commands.h"
#include "exit_codes.h"

namespace deze::cli {

int RunSweep(Context& c, const SweepOptions& o) {
  SweepSetup f;
  // Refused here: what the set-up frame cannot carry as given.
  if (const auto refused = SweepSetupFor(o, &f)) return c.Usage(refused->Say());

  SweepFollower follower(c.Link(), f, c.TimeoutOr(SweepReportSilence(f)));
  if (const auto refused = follower.Start()) return c.Fail(*refused);

  // Taken from the set-up frame, not from the options, so the output shows what the unit was sent.
  // The frame counts in picometres: 1270000 becomes 1270 nm.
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
      // Read without a test, so a continuous sweep must have a speed by this point.
      j["speedNmPerS"] = *o.speed;
    }
    j["cycles"] = f.cycles;
    c.Emit(j);
  } else {
    std::string line =
        mode + " sweep started: " + Format3(startNm) + " to " + Format3(stopNm) + " nm, ";
    line += o.stepped ? "step " + Format3(f.stepPm / 1000.0) + " nm, dwell " +
                            std::to_string(f.dwellMs) + " ms, "
                      : std::to_string(static_cast<int>(*o.speed)) + " nm/s, ";
    line += std::to_string(f.cycles) + (f.cycles == 1 ? " cycle" : " cycles");
    c.Line(line);
  }
  // Without --wait the command ends as soon as the start has been reported, and no progress is
  // followed.
  if (!o.wait) return kExitOk;

  ProgressView view(c, "sweep");
  const SweepRun run = FollowSweep(follower, [&](const SweepProgress& p) {
    if (p.last) return;  // the end has its own line
    if (c.opts.json) {
      Json j = c.Result("sweep");
      j["event"] = "progress";
      j["done"] = p.done;
      j["total"] = p.total;
      // A negative percent or remainingS stands for a value that is not known, and its key is left
      // out.
      if (p.percent >= 0) j["percent"] = p.percent;
      j["elapsedS"] = Round3(p.elapsedS);
      if (p.remainingS >= 0) j["remainingS"] = Round3(p.remainingS);
      c.Emit(j);
    } else {
      // Avoids a division by zero: 3 of 12 gives 0.25, while a total of 0 gives -1.
      const double fraction = p.total > 0 ? static_cast<double>(p.done) / p.total : -1.0;
      view.Show(p.done, p.total, fraction, p.remainingS, "");
    }
  });
  view.Finish();

  switch (run.end) {
    case SweepRun::End::Done:
      if (c.opts.json) {
        Json j = c.Result("sweep");
        j["event"] = "done";
        j["reports"] = run.reports;
        j["elapsedS"] = Round3(run.elapsedS);
        c.Emit(j);
      } else {
        c.Line("sweep done: " + std::to_string(run.reports) + " reports in " +
               Fixed(run.elapsedS, 1) + " s");
      }
      return kExitOk;
    case SweepRun::End::Interrupted:
      if (c.opts.json) {
        Json j = c.Result("sweep");
        j["event"] = "interrupted";
        // True only when the stop itself worked. If it did not, the event still goes out, and the
        // exit code below is that of the failure rather than kExitInterrupted.
        j["sweepStopped"] = !run.failure.has_value();
        c.Emit(j);
      }
      if (run.failure)
        return c.Fail({run.failure->kind,
                       "interrupted, and the sweep could not be stopped: " + run.failure->reason});
      c.Note("interrupted: sweep stopped");
      return kExitInterrupted;
    case SweepRun::End::Failed:
      // Leaves the switch for the shared return below, which needs run.failure to be set.
      break;
  }
  return c.Fail(*run.failure);
}

}  // namespace deze::cli
