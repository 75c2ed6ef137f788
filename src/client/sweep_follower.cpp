/*
 * Follows a sweep by taking SWDN frames from the link's queue and turning each good report, error,
 * silence or lost port into an event. m_next keeps the place reached in the queue, and
 * m_lastReport the moment from which silence is counted. An end report, a failure or a stop sets
 * m_ended, after which Next returns at once with Pending. FollowSweep repeats Next for a caller
 * that can block, and decides whether the unit must still be told to stop.
 */
#include "client/sweep_follower.h"

#include <algorithm>
#include <cstdio>

#include "wire/answer_decoder.h"

namespace deze::client {

namespace {

std::string Seconds(std::chrono::milliseconds ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
  return buf;
}

}  // namespace

SweepFollower::SweepFollower(UnitLink& link, const SweepSetup& setup,
                             std::chrono::milliseconds silence)
    : m_link(link), m_setup(setup), m_silence(silence), m_next(link.Frames().End()) {
  // Sets the clocks at once, so that the silence limit has a start even before the set-up is
  // accepted.
  Started();
}

std::optional<Failure> SweepFollower::Start() {
  const ExchangeResult r = m_link.Exchange(BuildSwst(m_setup));
  if (r.failure) {
    m_ended = true;
    return r.failure;
  }
  Started();
  return std::nullopt;
}

void SweepFollower::Started() {
  m_t0 = m_lastReport = Clock::now();
  m_ended = false;
}

double SweepFollower::ElapsedS() const {
  return std::chrono::duration<double>(Clock::now() - m_t0).count();
}

SweepEvent SweepFollower::Fail(SweepProblem p, Failure f) {
  m_ended = true;
  SweepEvent e;
  e.kind = SweepEvent::Kind::Failed;
  e.problem = p;
  e.failure = std::move(f);
  return e;
}

SweepEvent SweepFollower::Next(Clock::time_point until, bool interruptible) {
  SweepEvent e;
  while (!m_ended) {
    const Clock::time_point silentAt = m_lastReport + m_silence;
    // The wait ends at the nearest of the three times. With 5 s of silence left and the caller's
    // deadline 1 s away, it wakes after 250 ms, looks at the port and waits again.
    const std::optional<Bytes> frame = m_link.Frames().WaitFor(
        &m_next, "SWDN", std::min({silentAt, until, Clock::now() + kLinkCheck}), interruptible);
    // Checked before the frame, so a stop wins over a report that arrived in the same wait.
    if (interruptible && m_link.StopRequested()) {
      e.kind = SweepEvent::Kind::Interrupted;
      return e;
    }
    const Clock::time_point now = Clock::now();
    if (!frame) {
      // A lost port is also silent, so it is looked for first and reported as what it is.
      if (m_link.Lost()) return Fail(SweepProblem::PortLost, m_link.LostFailure());
      if (now >= silentAt) {
        if (m_damaged) return Fail(SweepProblem::Damaged, *m_damaged);
        return Fail(SweepProblem::Silent,
                    {FailureKind::NoAnswer, "no sweep report for " + Seconds(m_silence)});
      }
      if (now >= until) return e;  // Pending
      continue;
    }
    const DecodedAnswer a = DecodeAnswer(*frame);
    if (a.kind == AnswerKind::StatusError)
      return Fail(SweepProblem::UnitError, *UnitLink::AnswerFailure(a));
    if (a.kind != AnswerKind::SweepReport) {
      // A damaged report is skipped, as the window skips it. It tells nothing of the
      // sweep's progress, so the silence goes on; it is the failure if nothing good follows.
      m_damaged = UnitLink::AnswerFailure(a).value_or(
          Failure{FailureKind::Framing, "a sweep report was unreadable"});
      continue;
    }
    m_lastReport = now;
    m_damaged.reset();
    ++m_reports;
    SweepProgress& p = e.progress;
    p.done = a.done;
    p.total = a.total;
    p.percent = SweepPercent(a.done, a.total);
    p.elapsedS = std::chrono::duration<double>(now - m_t0).count();
    // 20 of 80 steps in 10 s leave 10 * 60 / 20 = 30 s. With nothing done there is no pace to go
    // by, and done above total would give a negative time, so both keep -1.
    if (a.done > 0 && a.total >= a.done)
      p.remainingS =
          p.elapsedS * static_cast<double>(a.total - a.done) / static_cast<double>(a.done);
    p.last = SweepReportEnds(m_setup.mode, a.steppedActivity, a.continuousActivity);
    if (p.last) m_ended = true;
    e.kind = SweepEvent::Kind::Report;
    return e;
  }
  return e;
}

std::optional<Failure> SweepFollower::StopUnit() {
  // Set before the exchange, so the following is over even if the unit does not confirm the stop.
  m_ended = true;
  return m_link.Exchange(BuildSwsp(), false).failure;
}

Failure SweepFollower::StopAfter(Failure f) {
  const std::optional<Failure> stopped = StopUnit();
  f.reason += stopped ? "; stopping the sweep failed too" : "; sweep stopped";
  return f;
}

SweepRun FollowSweep(SweepFollower& follower,
                     const std::function<void(const SweepProgress&)>& onReport) {
  SweepRun run;
  for (;;) {
    const SweepEvent e = follower.Next(SweepFollower::Clock::time_point::max());
    switch (e.kind) {
      case SweepEvent::Kind::Report:
        if (onReport) onReport(e.progress);
        if (!e.progress.last) continue;
        run.end = SweepRun::End::Done;
        run.reports = follower.Reports();
        // Taken from the report, so the time spent in onReport is not counted.
        run.elapsedS = e.progress.elapsedS;
        return run;
      case SweepEvent::Kind::Pending:
        continue;
      case SweepEvent::Kind::Interrupted:
        run.end = SweepRun::End::Interrupted;
        run.failure = follower.StopUnit();
        break;
      case SweepEvent::Kind::Failed:
        run.end = SweepRun::End::Failed;
        run.problem = e.problem;
        // A vanished port cannot carry the stop.
        run.failure =
            e.problem == SweepProblem::PortLost ? e.failure : follower.StopAfter(e.failure);
        break;
    }
    run.reports = follower.Reports();
    run.elapsedS = follower.ElapsedS();
    return run;
  }
}

}  // namespace deze::client
