// The sweep follower against the simulated unit: sweeps followed to their end report, and
// every reason to give up, each with what it does to the unit.
#include "client/sweep_follower.h"

#include "client/request_checks.h"
#include "client_fixture.h"

namespace deze::test {
namespace {

using namespace std::chrono_literals;
using client::FailureKind;
using client::SweepEvent;
using client::SweepFollower;
using client::SweepProblem;
using client::SweepProgress;
using client::SweepRun;

// The set-ups are made by the call that front-ends use, so a test follows a sweep they could have
// asked for. Whether the unit is sweeping is asked of the simulated unit itself and not of the
// follower, which shows that a stop has really arrived.
class SweepFollowerTest : public ClientTest {
 protected:
  static SweepSetup Stepped(double fromNm, double toNm, double stepNm, int dwellMs) {
    client::SweepOptions o;
    o.stepped = true;
    o.startNm = fromNm;
    o.stopNm = toNm;
    o.stepNm = stepNm;
    o.dwellMs = dwellMs;
    SweepSetup f;
    // The function returns a value, so only a non-fatal check can be used here; a refused set-up
    // is noted and the test goes on.
    EXPECT_FALSE(client::SweepSetupFor(o, &f).has_value());
    return f;
  }
  static SweepSetup Continuous(double fromNm, double toNm, double speed, int cycles) {
    client::SweepOptions o;
    o.startNm = fromNm;
    o.stopNm = toNm;
    o.speed = speed;
    o.cycles = cycles;
    SweepSetup f;
    EXPECT_FALSE(client::SweepSetupFor(o, &f).has_value());
    return f;
  }
  bool Sweeping() { return simulator.Model()->Sweeping(); }
};

TEST_F(SweepFollowerTest, SweepsAreFollowedToTheEndReportOfTheirMode) {
  struct Case {
    const char* name;
    SweepSetup setup;
  };
  // Both sweeps are short against the silence limit of 5 s, so only the end report should end
  // them. The continuous one covers 30 nm at 100 nm/s, 0.3 s a pass, and makes two passes.
  const Case cases[] = {
      {"stepped", Stepped(1270, 1272, 0.5, 40)},
      {"continuous", Continuous(1270, 1300, 100, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepFollower follower(*link, c.setup, 5s);
    ASSERT_FALSE(follower.Start().has_value());
    std::vector<SweepProgress> reports;
    const SweepRun run =
        client::FollowSweep(follower, [&](const SweepProgress& p) { reports.push_back(p); });
    EXPECT_EQ(run.end, SweepRun::End::Done);
    EXPECT_FALSE(run.failure.has_value());
    ASSERT_FALSE(reports.empty());
    // The count in the result and the calls of the hook must agree, the end report included.
    EXPECT_EQ(run.reports, static_cast<int>(reports.size()));
    for (std::size_t i = 0; i < reports.size(); ++i) {
      const SweepProgress& p = reports[i];
      EXPECT_EQ(p.last, i + 1 == reports.size()) << i;
      // The guard keeps the check from dividing by a total of 0.
      if (p.total > 0) {
        EXPECT_EQ(p.percent, p.done * 100 / p.total) << i;
      }
      // A remaining time is expected only once something is done and the total is not below it;
      // other reports are left unchecked.
      if (p.done > 0 && p.total >= p.done) {
        EXPECT_GE(p.remainingS, 0.0) << i;
      }
      if (i > 0) {
        EXPECT_GE(p.elapsedS, reports[i - 1].elapsedS) << i;
      }
    }
    EXPECT_FALSE(Sweeping());
    EXPECT_EQ(Count("SWSP"), 0) << "a sweep that ended is not stopped";
  }
}

TEST_F(SweepFollowerTest, GivingUpStopsTheUnitAndSaysWhy) {
  struct Case {
    const char* name;
    const char* fault;
    SweepProblem problem;
    FailureKind kind;
    const char* reason;
  };
  // The first two faults last for the whole sweep. Damaged reports also lead to giving up, but
  // with a kind of their own, so the user learns that the unit was talking. An error report needs
  // no lasting fault, as a single one ends the following.
  const Case cases[] = {
      {"no reports", "timeout:SWDN:always", SweepProblem::Silent, FailureKind::NoAnswer,
       "no sweep report for 0.3 s; sweep stopped"},
      {"only damaged reports", "badsum:SWDN:always", SweepProblem::Damaged, FailureKind::Framing,
       "the answer to SWDN has a bad checksum; sweep stopped"},
      {"an error report", "status:SWDN:5", SweepProblem::UnitError, FailureKind::UnitError,
       "the unit answered SWDN with status 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simulator.ClearFaults();
    std::string err;
    ASSERT_TRUE(simulator.Inject(c.fault, &err)) << err;
    // The unit is not restarted between the cases, so its request log keeps growing and only the
    // difference counts.
    const int stopsBefore = Count("SWSP");
    // A sweep of dwells much longer than the silence limit: only the fault ends it here.
    SweepFollower follower(*link, Stepped(1270, 1300, 1, 30), 300ms);
    // Thirty steps with a dwell of 30 ms take about 0.9 s, three times the silence limit of 300
    // ms, so the unit is still sweeping when the follower gives up.
    ASSERT_FALSE(follower.Start().has_value());
    const SweepRun run = client::FollowSweep(follower, nullptr);
    EXPECT_EQ(run.end, SweepRun::End::Failed);
    EXPECT_EQ(run.problem, c.problem);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_EQ(run.failure->kind, c.kind);
    // The reason is checked at its start and then for the note on the stop, because the status
    // text may have more words between the two.
    EXPECT_EQ(run.failure->reason.rfind(c.reason, 0), 0u) << run.failure->reason;
    EXPECT_NE(run.failure->reason.find("; sweep stopped"), std::string::npos)
        << run.failure->reason;
    EXPECT_EQ(Count("SWSP"), stopsBefore + 1);
    simulator.ClearFaults();
    EXPECT_FALSE(Sweeping());
  }
}

TEST_F(SweepFollowerTest, ARefusedSetUpIsTheUnitsStatusAndNothingIsFollowed) {
  // The fault turns down the request that sets the sweep up, so Start has to hand back the unit's
  // own status, 2, and leave no sweep running.
  ASSERT_TRUE(simulator.Inject("status:SWST:2"));
  SweepFollower follower(*link, Stepped(1270, 1272, 0.5, 40), 5s);
  const auto refused = follower.Start();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, FailureKind::UnitError);
  EXPECT_EQ(refused->status, 2);
  EXPECT_TRUE(follower.Ended());
  // After the end Next answers Pending, the same as for a report that is still to come. A loop
  // around it has to ask Ended as well, or it would never finish.
  EXPECT_EQ(follower.Next(SweepFollower::Clock::now() + 1s).kind, SweepEvent::Kind::Pending);
  EXPECT_FALSE(Sweeping());
}

TEST_F(SweepFollowerTest, AStopRequestStopsTheSweepAfterTheReportInHand) {
  SweepFollower follower(*link, Stepped(1270, 1300, 1, 30), 5s);
  ASSERT_FALSE(follower.Start().has_value());
  int seen = 0;
  // The stop is requested from within the second report. That report is still delivered in full,
  // and the count staying at 2 shows that no other follows it.
  const SweepRun run = client::FollowSweep(follower, [&](const SweepProgress&) {
    if (++seen == 2) stop->Request();
  });
  // A stop that was asked for and confirmed is an end of its own, without a failure, and costs the
  // unit exactly one SWSP.
  EXPECT_EQ(run.end, SweepRun::End::Interrupted);
  EXPECT_FALSE(run.failure.has_value()) << "the unit confirmed the stop";
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(Count("SWSP"), 1);
  EXPECT_FALSE(Sweeping());
}

TEST_F(SweepFollowerTest, ADeadlineBeforeTheNextReportLeavesTheSweepRunning) {
  // The dwell of 300 ms leaves a wide gap between reports, so a deadline of now nearly always
  // falls into it.
  SweepFollower follower(*link, Stepped(1270, 1272, 0.5, 300), 5s);
  ASSERT_FALSE(follower.Start().has_value());
  // Until "now": nothing can have come yet unless it is already queued; either way the
  // follower does not give up before its silence limit.
  SweepEvent e = follower.Next(SweepFollower::Clock::now());
  while (e.kind == SweepEvent::Kind::Report) e = follower.Next(SweepFollower::Clock::now());
  EXPECT_EQ(e.kind, SweepEvent::Kind::Pending);
  EXPECT_FALSE(follower.Ended());
  EXPECT_TRUE(Sweeping());
  // The sweep is still followed to its end afterwards.
  const SweepRun run = client::FollowSweep(follower, nullptr);
  EXPECT_EQ(run.end, SweepRun::End::Done);
}

TEST_F(SweepFollowerTest, AVanishedPortEndsTheFollowingWithoutAStop) {
  SweepFollower follower(*link, Stepped(1270, 1300, 1, 30), 5s);
  ASSERT_FALSE(follower.Start().has_value());
  int seen = 0;
  const SweepRun run = client::FollowSweep(follower, [&](const SweepProgress&) {
    // The port goes away for 60 s, much longer than the silence limit of 5 s, so it cannot come
    // back in time to save the sweep. The fault is injected once, at the first report.
    if (++seen == 1) simulator.Inject("hangup:60s");
  });
  EXPECT_EQ(run.end, SweepRun::End::Failed);
  // The loss has a problem of its own and must not be taken for silence, although no report comes
  // in either case.
  EXPECT_EQ(run.problem, SweepProblem::PortLost);
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(run.failure->kind, FailureKind::Link);
  EXPECT_EQ(run.failure->reason.rfind("the port vanished", 0), 0u) << run.failure->reason;
  // With the port gone a stop could not reach the unit, so none may appear in its log.
  EXPECT_EQ(Count("SWSP"), 0);
}

}  // namespace
}  // namespace deze::test
