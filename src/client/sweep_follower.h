// A sweep the unit runs, followed through its reports: the set-up, its progress and time
// left, the end report for the sweep's mode, and the rules for giving up (no report for too
// long, only damaged reports, an error report, the port vanished). Every front-end drives
// this one follower and renders what it reports: text or JSON in dezectl, Progress records
// in Python, the sweep state and error queue in deze-scpi.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "client/unit_link.h"
#include "wire/frame.h"

namespace deze::client {

// One report as a front-end shows it.
struct SweepProgress {
  uint16_t done = 0;
  uint16_t total = 0;
  int percent = -1;          // done * 100 / total, truncated; -1 when total is 0
  double elapsedS = 0.0;     // since the unit accepted the set-up
  double remainingS = -1.0;  // estimate from the pace so far; -1 when unknown
  bool last = false;         // this report ends the sweep (for its mode)
};

// Why a sweep stopped being followed before its end report.
enum class SweepProblem {
  None,
  Silent,     // no report within the silence limit
  Damaged,    // only damaged reports within the silence limit
  UnitError,  // a report with an error status
  PortLost,   // the port vanished
};

struct SweepEvent {
  enum class Kind {
    Report,       // progress (the last report too: progress.last)
    Pending,      // the caller's deadline passed first; the sweep runs on
    Interrupted,  // a stop was requested (only when waiting interruptibly)
    Failed,       // given up: problem and failure say why
  };
  Kind kind = Kind::Pending;
  SweepProgress progress;
  SweepProblem problem = SweepProblem::None;
  Failure failure;  // Failed: the failure in the client's terms
};

class SweepFollower {
 public:
  using Clock = std::chrono::steady_clock;
  // How often a wait looks at the port: a vanished port is not a frame.
  static constexpr std::chrono::milliseconds kLinkCheck{250};

  // Reports are looked for from this moment on: build it right before the set-up goes out
  // (reports can follow the set-up's answer closely). `silence`: how long the follower
  // waits for the next report before it gives up (SweepReportSilence, or the caller's).
  SweepFollower(UnitLink& link, const SweepSetup& setup, std::chrono::milliseconds silence);

  // Sends the set-up (SWST) and, when the unit accepts it, starts the clock. The failure
  // when it did not (nothing to follow then).
  std::optional<Failure> Start();
  // For a front-end that sends the set-up through its own exchange: it was accepted now.
  void Started();

  // Waits for the next report, at most until `until`. After a Failed or the last report,
  // Next returns nothing new (Pending). One thread at a time.
  SweepEvent Next(Clock::time_point until, bool interruptible = true);

  // Tells the unit to stop (SWSP), its answer awaited even after a stop request. The
  // failure when the unit did not confirm it.
  std::optional<Failure> StopUnit();
  // A failure after which the unit is told to stop: its reason says whether that worked.
  Failure StopAfter(Failure f);

  const SweepSetup& Setup() const { return m_setup; }
  std::chrono::milliseconds Silence() const { return m_silence; }
  int Reports() const { return m_reports; }
  bool Ended() const { return m_ended; }
  double ElapsedS() const;

 private:
  SweepEvent Fail(SweepProblem p, Failure f);

  UnitLink& m_link;
  SweepSetup m_setup;
  std::chrono::milliseconds m_silence;
  uint64_t m_next;
  Clock::time_point m_t0, m_lastReport;
  std::optional<Failure> m_damaged;  // why the last report was skipped, while no good one followed
  int m_reports = 0;
  bool m_ended = false;
};

// How a sweep followed to its end ended.
struct SweepRun {
  enum class End { Done, Interrupted, Failed };
  End end = End::Done;
  int reports = 0;
  double elapsedS = 0.0;
  SweepProblem problem = SweepProblem::None;
  std::optional<Failure> failure;  // Failed: why (with whether the stop worked); Interrupted:
                                   // the stop's failure when the unit did not confirm it
};

// Follows a started sweep to its end on the calling thread, handing every report (the last
// one too) to onReport. A stop request (Ctrl-C) and every reason to give up except a
// vanished port tell the unit to stop.
SweepRun FollowSweep(SweepFollower& follower,
                     const std::function<void(const SweepProgress&)>& onReport);

}  // namespace deze::client
