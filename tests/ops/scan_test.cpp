// Power scan and monitor against the simulator on a pty, and their pure parts: the set
// values from the index and the monitor's bounded trace.
#include "ops/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "hang_watch.h"
#include "ops/scan_csv.h"
#include "ops/scan_limits.h"
#include "sim_fixture.h"

namespace deze {
namespace {

using namespace std::chrono_literals;

// Pins the point plan at its edges: both ends must match exactly, while inner points may carry
// rounding. Where the step does not divide the range, the last step is cut short: 1260 to 1271 nm
// by 5 gives 1260, 1265, 1270, 1271, so four points.
TEST(ScanPlanTest, PointCountAndEndsFollowStartStopAndStep) {
  struct Case {
    const char* name;
    // The step stays positive in the reverse rows too; the direction comes from start and stop
    // alone.
    double start, stop, step;
    int64_t count;
    // For the two-point row these are the opposite ends, since the second point is the stop and
    // the one before the last is the start.
    double second, beforeLast;
  };
  const Case cases[] = {
      {"dividing step", 1260.0, 1280.0, 5.0, 5, 1265.0, 1275.0},
      {"reverse", 1280.0, 1260.0, 5.0, 5, 1275.0, 1265.0},
      {"step not dividing the range", 1260.0, 1271.0, 5.0, 4, 1265.0, 1270.0},
      {"reverse, step not dividing", 1271.0, 1260.0, 5.0, 4, 1266.0, 1261.0},
      {"tenth of a nm over 80 nm", 1260.0, 1340.0, 0.1, 801, 1260.1, 1339.9},
      {"step larger than the range", 1300.0, 1302.0, 5.0, 2, 1302.0, 1300.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSettings s;
    s.startNm = c.start;
    s.stopNm = c.stop;
    s.stepNm = c.step;
    // Asserted rather than expected because the count is used below to form the indices of the
    // last two points.
    ASSERT_EQ(ScanPointCount(s), c.count);
    EXPECT_EQ(ScanSetNm(s, 0), c.start);
    EXPECT_EQ(ScanSetNm(s, c.count - 1), c.stop);  // the stop value itself, exactly
    EXPECT_NEAR(ScanSetNm(s, 1), c.second, 1e-9);
    EXPECT_NEAR(ScanSetNm(s, c.count - 2), c.beforeLast, 1e-9);
  }
  ScanSettings one;
  // A range of no length is still one measurement, not zero.
  one.startNm = one.stopNm = 1300.0;
  EXPECT_EQ(ScanPointCount(one), 1);
  ScanSettings none;
  // A zero step has to yield a count of zero instead of a division by it, so a caller looping over
  // the count does nothing.
  none.stepNm = 0.0;
  EXPECT_EQ(ScanPointCount(none), 0);
}

TEST(ScanPlanTest, SetValuesComeFromTheIndexWithoutDrift) {
  ScanSettings s;
  s.startNm = 1260.0;
  s.stopNm = 1270.0;
  s.stepNm = 0.001;  // 10,001 points
  ASSERT_EQ(ScanPointCount(s), 10001);
  double accumulated = s.startNm;
  double worstAccumulated = 0.0;
  for (int64_t i = 0; i < 10001; ++i) {
    // Dividing a whole number by 1000 rounds once and the addition once more, so the reference
    // value's error does not grow with the index. Doubles near 1260 lie about 2.3e-13 apart, which
    // makes the 1e-12 tolerance roughly four such steps.
    const double want = 1260.0 + static_cast<double>(i) / 1000.0;
    // Within a few units in the last place of the exact value, at every index.
    ASSERT_NEAR(ScanSetNm(s, i), want, 1e-12) << i;
    // Rounded to whole picometres, index i must land exactly on 1260000 + i, so no wavelength is
    // skipped or set twice.
    ASSERT_EQ(std::llround(ScanSetNm(s, i) * 1000.0), 1260000 + i) << i;
    // Compared before the step is added, so at index i the running sum holds exactly i additions.
    worstAccumulated = std::max(worstAccumulated, std::fabs(accumulated - want));
    accumulated += s.stepNm;
  }
  // What adding the step up would have given: the test would notice that way of counting.
  EXPECT_GT(worstAccumulated, 1e-11);
}

// Fills in only the range and step; averages and settle time keep the defaults of ScanSettings.
// Inside the nested namespace meter, a function of the same name with a fourth parameter hides
// this one.
ScanSettings Settings(double start, double stop, double step) {
  ScanSettings s;
  s.startNm = start;
  s.stopNm = stop;
  s.stepNm = step;
  return s;
}

// A duration of zero means open-ended: a monitor run with it goes on until it is cancelled or
// fails.
MonitorSettings Monitor(double interval, double duration = 0.0) {
  MonitorSettings m;
  m.intervalS = interval;
  m.durationS = duration;
  return m;
}

// Each limit with the values on either side of it: the refusal's kind, the setting it
// names and its text, which names the limit.
TEST(ScanLimitsTest, SettingsBeyondALimitAreRefusedWithTheLimitNamed) {
  using Kind = ScanRefusal::Kind;
  struct Case {
    const char* name;
    // Each row fills exactly one of scan and monitor. The loop dereferences monitor when scan is
    // empty, so a row with neither would be undefined behaviour.
    std::optional<ScanSettings> scan;
    std::optional<MonitorSettings> monitor;
    std::optional<Kind> kind;  // empty: accepted
    // Read only for refused rows; accepted rows leave it at its zero value and give no text.
    ScanSetting setting;
    const char* says;
  };
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // Starts from settings that would be accepted, so that the changed field is the sole reason for
  // the refusal.
  ScanSettings noReads = Settings(1300.0, 1301.0, 0.5);
  noReads.averages = 0;
  ScanSettings negativeSettle = Settings(1300.0, 1301.0, 0.5);
  negativeSettle.settleMs = -1;
  // The point limit is hit from both sides: 1260 to 2259.999 nm is 999,999 steps of 1 pm and so
  // 1,000,000 points, while 2260 adds one more. The 1e-10 nm step over 1 nm would also exceed the
  // point limit, yet must be reported as below resolution, which fixes the order of the checks. A
  // NaN step must be called not finite rather than not positive.
  const Case cases[] = {
      {"a million points", Settings(1260.0, 2259.999, 0.001), {}, {}, {}, ""},
      {"a million and one",
       Settings(1260.0, 2260.0, 0.001),
       {},
       Kind::TooManyPoints,
       ScanSetting::Step,
       "The scan would have 1,000,001 points, more than 1,000,000 points: use a larger step."},
      {"10^8 points, reverse",
       Settings(100000.0, 0.0, 0.001),
       {},
       Kind::TooManyPoints,
       ScanSetting::Step,
       "100,000,001 points, more than 1,000,000 points"},
      {"past any count",
       Settings(-1e300, 1e300, 1.0),
       {},
       Kind::TooManyPoints,
       ScanSetting::Step,
       "far more than 1,000,000 points"},
      {"a step of 1 pm", Settings(1300.0, 1301.0, 0.001), {}, {}, {}, ""},
      {"half a picometre",
       Settings(1300.0, 1300.01, 0.0005),
       {},
       Kind::BelowResolution,
       ScanSetting::Step,
       "A step of 0.0005 nm would measure the same wavelength more than once: the step is "
       "below the unit's 1 pm."},
      {"1e-10 nm",
       Settings(1300.0, 1301.0, 1e-10),
       {},
       Kind::BelowResolution,
       ScanSetting::Step,
       "the step is below the unit's 1 pm"},
      {"zero step",
       Settings(1300.0, 1301.0, 0.0),
       {},
       Kind::NotPositive,
       ScanSetting::Step,
       "The step must be above 0 nm."},
      {"NaN step",
       Settings(1300.0, 1301.0, nan),
       {},
       Kind::NotFinite,
       ScanSetting::Step,
       "The step must be a finite number."},
      {"NaN start",
       Settings(nan, 1301.0, 1.0),
       {},
       Kind::NotFinite,
       ScanSetting::Start,
       "The start"},
      {"infinite stop",
       Settings(1300.0, inf, 1.0),
       {},
       Kind::NotFinite,
       ScanSetting::Stop,
       "The stop"},
      {"no reads",
       noReads,
       {},
       Kind::NoReads,
       ScanSetting::Averages,
       "Averages must be at least 1."},
      {"negative settle",
       negativeSettle,
       {},
       Kind::Negative,
       ScanSetting::Settle,
       "The settle time cannot be negative."},
      {"shortest interval", {}, Monitor(0.001), {}, {}, ""},
      {"longest interval, a year", {}, Monitor(86400.0, 365.0 * 86400.0), {}, {}, ""},
      {"interval below 1 ms",
       {},
       Monitor(1e-300),
       Kind::TooShort,
       ScanSetting::Interval,
       "The interval of 1e-300 s is below the monitor's shortest, 1 ms."},
      {"interval beyond a day",
       {},
       Monitor(1e10),
       Kind::TooLong,
       ScanSetting::Interval,
       "The interval of 1e+10 s is beyond the monitor's longest, 86,400 s (1 day)."},
      {"zero interval",
       {},
       Monitor(0.0),
       Kind::NotPositive,
       ScanSetting::Interval,
       "The interval must be above 0 s."},
      {"NaN interval", {}, Monitor(nan), Kind::NotFinite, ScanSetting::Interval, "finite"},
      {"negative duration",
       {},
       Monitor(1.0, -1.0),
       Kind::Negative,
       ScanSetting::Duration,
       "The duration cannot be negative."},
      {"infinite duration",
       {},
       Monitor(1.0, inf),
       Kind::NotFinite,
       ScanSetting::Duration,
       "finite"},
      {"duration beyond a year",
       {},
       Monitor(1.0, 1e12),
       Kind::TooLong,
       ScanSetting::Duration,
       "31,536,000 s (365 days)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two checks share one refusal type, so scan and monitor rows can go through the same
    // comparisons.
    const std::optional<ScanRefusal> r =
        c.scan ? CheckScanSettings(*c.scan) : CheckMonitorSettings(*c.monitor);
    if (!c.kind) {
      // gtest evaluates the streamed text only when the expectation fails, and then r holds a
      // refusal, so the empty optional is not dereferenced here.
      EXPECT_FALSE(r) << ScanRefusalText(*r);
      continue;
    }
    // Ends the whole test, not just this row, because the lines below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, *c.kind);
    EXPECT_EQ(r->setting, c.setting);
    // Searches for a part of the text, which lets a row give either the full sentence or just the
    // piece that names the limit.
    EXPECT_NE(ScanRefusalText(*r).find(c.says), std::string::npos) << ScanRefusalText(*r);
  }
}

// Feeds far more points than the trace may keep and checks that merging them loses detail but not
// the totals: count, mean, extremes and time span must still be those of the input. Seconds equal
// the index, so a bucket's time span also tells which points it holds.
TEST(MonitorTraceTest, HundredThousandPointsStayBoundedWithTheirStatistics) {
  MonitorTrace trace;
  constexpr int64_t kPoints = 100000;
  double sum = 0.0;
  for (int64_t i = 0; i < kPoints; ++i) {
    ScanPoint p;
    p.index = i;
    p.seconds = static_cast<double>(i);
    p.readNm = 1310.0;
    // Cycles through -3 to 3 dBm in seven steps. 54321 % 7 is 1, so the spike is 1 - 3 + 100 = 98
    // dBm, far above the rest.
    p.powerDbm = static_cast<double>(i % 7) - 3.0 + (i == 54321 ? 100.0 : 0.0);
    sum += p.powerDbm;
    trace.Add(p);
    // Checked after each point, since a bound that held only at the end would still let the trace
    // grow in between.
    ASSERT_LE(trace.Buckets().size(), kMonitorKeep) << i;
  }
  EXPECT_EQ(trace.Points(), kPoints);
  const auto& b = trace.Buckets();
  // The lower bound catches a trace that stays small by merging too much and so loses its
  // resolution.
  ASSERT_GT(b.size(), kMonitorKeep / 4);
  int64_t count = 0;
  // Starting lastS below zero lets the first bucket, which begins at 0 s, pass the strict
  // comparison.
  double weighted = 0.0, lastS = -1.0;
  for (const MonitorBucket& k : b) {
    count += k.count;
    // Buckets may hold different numbers of points, so each mean has to be weighted by its count
    // before the means can be combined.
    weighted += k.meanDbm * static_cast<double>(k.count);
    EXPECT_GT(k.firstS, lastS);  // in time order, no overlap
    EXPECT_LE(k.firstS, k.lastS);
    lastS = k.lastS;
    EXPECT_LE(k.minDbm, k.meanDbm);
    EXPECT_LE(k.meanDbm, k.maxDbm);
    EXPECT_NEAR(k.readNm, 1310.0, 1e-9);
  }
  EXPECT_EQ(count, kPoints);
  // The sum is taken over dBm values, so a bucket's mean is a plain mean in dB, unlike a scan
  // point's averaged reads, which are combined in milliwatts.
  EXPECT_NEAR(weighted / kPoints, sum / kPoints, 1e-9);
  EXPECT_EQ(b.front().firstS, 0.0);
  EXPECT_EQ(b.back().lastS, static_cast<double>(kPoints - 1));
  // The one spike survives in the bucket that holds it, as its max; others span -3..3.
  int spikes = 0;
  for (const MonitorBucket& k : b) {
    if (k.firstS <= 54321.0 && 54321.0 <= k.lastS) {
      EXPECT_EQ(k.maxDbm, 100.0 + 54321 % 7 - 3.0);
      ++spikes;
    } else if (k.count >= 7) {
      // Seven consecutive points or more cover each remainder of the division by 7, so both
      // extremes must appear. A smaller bucket may miss one and is not checked.
      EXPECT_EQ(k.minDbm, -3.0);
      EXPECT_EQ(k.maxDbm, 3.0);
    }
  }
  // Exactly one bucket may cover second 54321; none would mean a gap, two an overlap.
  EXPECT_EQ(spikes, 1);
}

TEST(ScanCsvTest, HeaderNamesColumnsWithUnitsAndLinesUseAPoint) {
  EXPECT_EQ(ScanCsvHeader(), "index,set_nm,read_nm,power_dbm,time_s");
  ScanPoint p;
  p.index = 12;
  p.setNm = 1275.0;
  p.readNm = 1274.9990234375;
  p.powerDbm = -3.14159;
  p.seconds = 1.5;
  EXPECT_EQ(ScanCsvLine(p), "12,1275.000,1274.999,-3.142,1.500");
}

// A scan over the fixture's session, as the command-line adapter does it over its link.
class ScanTest : public test::SimFixture {
 protected:
  // Reads m_noiseMdbm, so a derived fixture has to set it before the simulator is configured;
  // NoisyScanTest does so in its constructor. The fixed power lets tests expect the same 6 dBm at
  // different wavelengths.
  void Configure(sim::SimOptions& o) override {
    o.unit.powerNoiseMdbm = m_noiseMdbm;
    o.unit.fixedPower = true;
  }

  // Sends exactly one request, which ScanCodes later drops. The assertion returns only from this
  // helper, so after a failure the calling test still goes on.
  void LaserOn() { ASSERT_TRUE(session.Request(BuildLson(), true).Succeeded()); }

  // The returned function captures this and must not outlive the fixture. It counts each request
  // that went through it, so a count of zero shows that a run sent nothing.
  ScanExchange Exchange() {
    return [this](const Bytes& request) {
      ScanReply r = ScanReplyOf(session.Request(request, true));
      ++m_exchanges;
      return r;
    };
  }

  // Records the progress before calling the test's own sink. The list grows over successive scans,
  // so a test that checks it per scan clears it first.
  ScanResult Scan(const ScanSettings& s, const ScanPointSink& sink = {}) {
    return RunScan(s, Exchange(), cancel, [&](const ScanPoint& p, const ScanProgress& pr) {
      progress.push_back(pr);
      if (sink) sink(p, pr);
    });
  }

  // Valid only after LaserOn: the first code is removed without being looked at, and erasing from
  // an empty list would be undefined.
  std::vector<std::string> ScanCodes() {
    std::vector<std::string> out = Codes();
    out.erase(out.begin());  // the test's LSON
    return out;
  }

  // Zero keeps the simulated power flat, which the exact 6 dBm checks depend on.
  int32_t m_noiseMdbm = 0;
  int m_exchanges = 0;
  // Shared by the runs of one test and stays set once cancelled, so Reset has to come before the
  // next run.
  ScanCancel cancel;
  std::vector<ScanProgress> progress;
};

// Runs three scans in one session and compares each point with a hand-written list. In the last
// one, 0.3 nm steps from 1300 reach 1300.9 and the final step shrinks to 0.1 to end on 1301.
TEST_F(ScanTest, PointsComeInOrderWithSetAndReadBackValues) {
  LaserOn();
  struct Case {
    const char* name;
    ScanSettings s;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"forward", Settings(1300.0, 1302.0, 0.5), {1300.0, 1300.5, 1301.0, 1301.5, 1302.0}},
      {"reverse", Settings(1302.0, 1300.0, 0.5), {1302.0, 1301.5, 1301.0, 1300.5, 1300.0}},
      {"step not dividing",
       Settings(1300.0, 1301.0, 0.3),
       {1300.0, 1300.3, 1300.6, 1300.9, 1301.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress.clear();
    const ScanResult r = Scan(c.s);
    EXPECT_EQ(r.end, ScanEnd::Completed) << r.message;
    ASSERT_EQ(r.points.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(r.points[i].index, static_cast<int64_t>(i));
      EXPECT_NEAR(r.points[i].setNm, c.want[i], 1e-9);
      // Looser than the check of the set value because the wavelength comes back in single
      // precision: floats near 1300 lie about 1.2e-4 apart, so rounding alone can cost 6e-5 nm.
      EXPECT_NEAR(r.points[i].readNm, c.want[i], 1e-4);  // the unit went there
      EXPECT_NEAR(r.points[i].powerDbm, 6.0, 1e-6);
      if (i > 0) {
        EXPECT_GE(r.points[i].seconds, r.points[i - 1].seconds);
      }
    }
    ASSERT_EQ(progress.size(), c.want.size());
    EXPECT_EQ(progress.back().done, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(progress.back().total, static_cast<int64_t>(c.want.size()));
    // Nothing is left after the last point, so the estimate must be exactly zero there, while
    // after the first point it must be positive.
    EXPECT_EQ(progress.back().remainingS, 0.0);
    EXPECT_GT(progress.front().remainingS, 0.0);
  }
  // Identity first, then per point: tune, read back, power.
  const std::vector<std::string> codes = ScanCodes();
  ASSERT_GE(codes.size(), 4u);
  // Identity is asked once per scan, not per point, so the second point starts straight with its
  // tune.
  EXPECT_EQ((std::vector<std::string>(codes.begin(), codes.begin() + 7)),
            (std::vector<std::string>{"SNFV", "GOWL", "GTWL", "LSPW", "GOWL", "GTWL", "LSPW"}));
}

class NoisyScanTest : public ScanTest {
 protected:
  NoisyScanTest() { m_noiseMdbm = 3000; }  // ±3 dB: averaging in dB and in mW differ
};

// Recomputes each point's average from the power answers seen on the wire and compares it with
// what the scan reported. It also requires the two ways of averaging to differ for these reads, as
// otherwise a mean in dB would pass as well.
TEST_F(NoisyScanTest, AveragesThePowerReadsInMilliwatts) {
  LaserOn();
  ScanSettings s = Settings(1300.0, 1301.0, 0.5);
  s.averages = 4;
  const ScanResult r = Scan(s);
  ASSERT_EQ(r.end, ScanEnd::Completed) << r.message;
  ASSERT_EQ(r.points.size(), 3u);
  // The tap may still be handing on the last answer: LSON, SNFV and 3 x (GOWL, GTWL, 4 LSPW).
  ASSERT_TRUE(wire.WaitCount(2 + 3 * 6, 5000ms));
  // Keeps only the power answers, in arrival order, so reads 0 to 3 belong to point 0, 4 to 7 to
  // point 1 and 8 to 11 to point 2.
  std::vector<double> reads;
  for (const RxFrame& f : wire.All()) {
    const DecodedAnswer a = DecodeAnswer(f.bytes);
    if (a.kind == AnswerKind::Power) reads.push_back(a.powerDbm);
  }
  ASSERT_EQ(reads.size(), 12u);
  double worstGap = 0.0;
  for (std::size_t i = 0; i < 3; ++i) {
    double mw = 0.0, db = 0.0;
    for (std::size_t k = 0; k < 4; ++k) {
      // dBm is logarithmic, so each read is turned into milliwatts before summing. Reads of 3 and
      // 9 dBm are 2.00 and 7.94 mW, whose mean of 4.97 mW is 6.96 dBm, not the 6 dBm a mean in dB
      // gives.
      mw += std::pow(10.0, reads[i * 4 + k] / 10.0);
      db += reads[i * 4 + k];
    }
    EXPECT_NEAR(r.points[i].powerDbm, 10.0 * std::log10(mw / 4.0), 1e-9) << i;
    worstGap = std::max(worstGap, std::fabs(10.0 * std::log10(mw / 4.0) - db / 4.0));
  }
  EXPECT_GT(worstGap, 0.01);  // the reads were spread enough to tell the two apart
}

TEST_F(ScanTest, RefusesBeforeTheFirstPoint) {
  struct Case {
    const char* name;
    bool laserOn;
    ScanSettings s;
    bool sweepRunning;
    const char* says;
    // True where the refusal comes only after the unit's one identity answer; false where settings
    // or a running sweep are enough to refuse.
    bool asksUnit;
  };
  ScanSettings noAverages = Settings(1300.0, 1301.0, 0.5);
  noAverages.averages = 0;
  ScanSettings negativeSettle = Settings(1300.0, 1301.0, 0.5);
  negativeSettle.settleMs = -1;
  const Case cases[] = {
      {"laser off", false, Settings(1300.0, 1301.0, 0.5), false, "The laser is off", true},
      {"stop above the range", true, Settings(1350.0, 1361.0, 1.0), false, "range", true},
      {"start below the range, reverse", true, Settings(1300.0, 1259.0, 1.0), false, "range", true},
      {"sweep running", true, Settings(1300.0, 1301.0, 0.5), true, "sweep", false},
      {"zero step", true, Settings(1300.0, 1301.0, 0.0), false, "step", false},
      {"no averages", true, noAverages, false, "Averages", false},
      {"negative settle", true, negativeSettle, false, "settle", false},
      // Beyond the limits, refused before the unit is asked anything.
      {"10^8 points", true, Settings(0.0, 100000.0, 0.001), false, "more than 1,000,000 points",
       false},
      {"half a picometre", true, Settings(1300.0, 1300.01, 0.0005), false,
       "the step is below the unit's 1 pm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Switches the laser on the model itself, so no request is added to the count taken below.
    simulator.Model()->SetLaserOn(c.laserOn);
    // The simulator's request list grows over all rows, so each row compares against its own
    // starting size.
    const std::size_t before = simulator.Requests().size();
    ScanContext ctx;
    // Called back by the scan rather than passed as a value; a true answer must stop it before it
    // asks the unit anything.
    ctx.sweepRunning = [&] { return c.sweepRunning; };
    const ScanResult r = RunScan(c.s, Exchange(), cancel, {}, ctx);
    EXPECT_EQ(r.end, ScanEnd::Refused);
    EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
    EXPECT_TRUE(r.points.empty());
    // Only the identity was asked, or nothing at all: no wavelength was set.
    EXPECT_EQ(simulator.Requests().size() - before, c.asksUnit ? 1u : 0u);
  }
  // The range ends themselves are inside.
  simulator.Model()->SetLaserOn(true);
  // Steps of 50 nm give three points, 1260, 1310 and 1360, so both limits are really tuned to. The
  // refused rows above reach 1 nm past them.
  EXPECT_EQ(Scan(Settings(1260.0, 1360.0, 50.0)).end, ScanEnd::Completed);
  // The monitor refuses a laser that is off too, and an interval beyond its limits
  // without asking.
  simulator.Model()->SetLaserOn(false);
  const MonitorResult mr = RunMonitor(Monitor(0.01, 0.05), Exchange(), cancel, {});
  EXPECT_EQ(mr.end, ScanEnd::Refused);
  EXPECT_NE(mr.message.find("The laser is off"), std::string::npos) << mr.message;
  simulator.Model()->SetLaserOn(true);
  for (const double interval : {1e10, 1e-300}) {
    SCOPED_TRACE(interval);
    const std::size_t before = simulator.Requests().size();
    const MonitorResult beyond = RunMonitor(Monitor(interval, 1.0), Exchange(), cancel, {});
    EXPECT_EQ(beyond.end, ScanEnd::Refused);
    EXPECT_NE(beyond.message.find("The interval of"), std::string::npos) << beyond.message;
    EXPECT_EQ(simulator.Requests().size(), before);
  }
}

// A fault is armed from the sink, which runs between two points, so it strikes during point 3.
// Points 0 to 2 must be kept, and the end must tell a unit that reported an error from a link that
// gave no valid answer.
TEST_F(ScanTest, AFailureAtPointKKeepsTheKPointsBeforeIt) {
  LaserOn();
  struct Case {
    const char* name;
    const char* fault;  // armed once point 2 (0-based) is measured
    ScanEnd end;
  };
  const Case cases[] = {
      {"unit error on the tune", "status:GOWL:2", ScanEnd::UnitError},
      {"unit error on a power read", "status:LSPW:3", ScanEnd::UnitError},
      {"no answer to the read-back", "timeout:GTWL", ScanEnd::LinkError},
      {"bad checksum", "badsum:LSPW", ScanEnd::LinkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScanResult r = Scan(Settings(1300.0, 1305.0, 0.5), [&](const ScanPoint& p, auto&) {
      if (p.index == 2) {
        // Armed here rather than before the scan, where the exchanges of the first points would
        // have met the fault.
        ASSERT_TRUE(simulator.Inject(c.fault));
      }
    });
    EXPECT_EQ(r.end, c.end) << r.message;
    EXPECT_EQ(r.failedAt, 3);
    ASSERT_EQ(r.points.size(), 3u);
    EXPECT_EQ(r.points.back().index, 2);
    EXPECT_FALSE(r.message.empty());
    // The reply that ended the run is kept with the result, so a caller can tell what went wrong
    // without reading the message.
    EXPECT_NE(r.failure.kind, ScanReply::Kind::Answered);
  }
}

// Another tune between the scan's tune and its read-back (a sweep started, say) moves the
// laser: a point read back away from its set value is not kept and ends the run there; one
// within the tolerance is kept.
TEST_F(ScanTest, APointReadBackAwayFromItsSetValueIsNotKept) {
  LaserOn();
  struct Case {
    const char* name;
    int32_t movedToPm;  // where the laser is sent after point 3's tune (set 1303 nm)
    bool kept;
  };
  // The last two rows sit either side of the tolerance: 4 pm off is accepted and 6 pm off is not.
  const Case cases[] = {
      {"a sweep took it to its start", 1260000, false},
      {"six picometres off", 1303006, false},
      {"four picometres off", 1303004, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row counts its scan's tunes from zero.
    int tunes = 0;
    const ScanExchange exchange = [&](const Bytes& request) {
      ScanReply r = ScanReplyOf(session.Request(request, true));
      // The counter moves only on a GOWL, because the left side of the condition is tested first.
      // The fourth tune is point 3, at 1300 + 3 = 1303 nm.
      if (CodeOf(request.data(), request.size()) == "GOWL" && ++tunes == 4) {
        // Goes directly through the session, after the scan's own tune has been answered and
        // before its read-back. The scan still gets the successful reply to its own tune and can
        // notice the move only by reading back.
        EXPECT_TRUE(session.Request(BuildGowlPm(c.movedToPm), true).Succeeded());
      }
      return r;
    };
    const ScanResult r = RunScan(Settings(1300.0, 1305.0, 1.0), exchange, cancel, {});
    if (c.kept) {
      EXPECT_EQ(r.end, ScanEnd::Completed) << r.message;
      ASSERT_EQ(r.points.size(), 6u);
      EXPECT_NEAR(r.points[3].readNm, 1303.004, 1e-4);  // single precision on the wire
      continue;
    }
    // Counts as a unit error although each exchange was answered: the laser is not where the scan
    // put it.
    EXPECT_EQ(r.end, ScanEnd::UnitError) << r.message;
    EXPECT_EQ(r.failedAt, 3);
    ASSERT_EQ(r.points.size(), 3u);
    EXPECT_NE(r.message.find("read back"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("1303.000 nm"), std::string::npos) << r.message;
  }
}

// The unit goes away after point 4 has been delivered, so point 5 is the first to fail and points
// 0 to 4 remain.
TEST_F(ScanTest, TheUnitVanishingMidScanEndsItAsALinkErrorWithThePointsSoFar) {
  LaserOn();
  test::HangWatch watch(20000ms, "the scan did not end after the unit vanished");
  const ScanResult r = Scan(Settings(1300.0, 1310.0, 1.0), [&](const ScanPoint& p, auto&) {
    if (p.index == 4) simulator.HangUp(60000ms);
  });
  EXPECT_EQ(r.end, ScanEnd::LinkError) << r.message;
  EXPECT_EQ(r.failedAt, 5);
  EXPECT_EQ(r.points.size(), 5u);
  EXPECT_EQ(r.failure.kind, ScanReply::Kind::LinkError);
}

// Covers the two places where a cancellation must be noticed. Cancelling from the sink of point 3
// keeps that point, as it was already measured, which makes four.
TEST_F(ScanTest, CancellingStopsBetweenPointsAndDuringTheSettleWait) {
  LaserOn();
  const ScanResult between = Scan(Settings(1300.0, 1310.0, 1.0), [&](const ScanPoint& p, auto&) {
    if (p.index == 3) cancel.Cancel();
  });
  EXPECT_EQ(between.end, ScanEnd::Stopped);
  EXPECT_EQ(between.points.size(), 4u);
  // A stop is not a failure, so no point is named as failed.
  EXPECT_EQ(between.failedAt, -1);

  // Without this the second scan would find the earlier cancellation still set and end for the
  // wrong reason.
  cancel.Reset();
  ScanSettings slow = Settings(1300.0, 1310.0, 1.0);
  // Longer than the watch's 20 s, so a settle wait that ignored the cancellation could not finish
  // in time to pass unnoticed.
  slow.settleMs = 60000;
  test::HangWatch watch(20000ms, "the settle wait ignored the cancellation");
  // The scan blocks this thread, so the cancellation has to come from another one.
  std::thread canceller([&] {
    // Once the first tune is on the unit, the scan sits in its settle wait.
    simulator.WaitForCode("GOWL", test::In(10000ms));
    cancel.Cancel();
  });
  const ScanResult settling = Scan(slow);
  // Must come before the thread object and the locals it refers to go away; destroying a thread
  // that can still be joined terminates the program.
  canceller.join();
  EXPECT_EQ(settling.end, ScanEnd::Stopped);
  // The settle wait precedes the read-back, so a point interrupted there has no measurement to
  // keep.
  EXPECT_TRUE(settling.points.empty());
}

// Goes through the three ways a monitor run ends: its duration is over, it is cancelled, or the
// unit reports an error.
TEST_F(ScanTest, MonitorReadsAtTheIntervalForTheDuration) {
  LaserOn();
  // The monitor sends no tune, so the wavelength is put on the model directly; the points must
  // then report it both as set and as read back.
  simulator.Model()->SetWavelengthPm(1312500);
  MonitorSettings m;
  m.intervalS = 0.05;
  m.durationS = 0.2;
  std::vector<ScanPoint> seen;
  const MonitorResult r = RunMonitor(m, Exchange(), cancel, [&](const ScanPoint& p, auto& pr) {
    seen.push_back(p);
    // Both ends of the duration are measured: 0.2 s / 0.05 s is 4 intervals and therefore 5
    // points.
    EXPECT_EQ(pr.total, 5);
  });
  EXPECT_EQ(r.end, ScanEnd::Completed) << r.message;
  ASSERT_EQ(seen.size(), 5u);  // at 0, 0.05 ... 0.2 s
  EXPECT_EQ(r.trace.Points(), 5);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].index, static_cast<int64_t>(i));
    EXPECT_NEAR(seen[i].setNm, 1312.5, 1e-4);
    EXPECT_NEAR(seen[i].readNm, 1312.5, 1e-4);
    EXPECT_NEAR(seen[i].powerDbm, 6.0, 1e-6);
    // Only a lower bound, since a busy machine may delay a point but must not let one come early.
    EXPECT_GE(seen[i].seconds, 0.05 * static_cast<double>(i) - 1e-6);
  }

  // Open-ended: runs until cancelled, keeping what it measured.
  MonitorSettings open;
  open.intervalS = 0.01;
  const MonitorResult stopped =
      RunMonitor(open, Exchange(), cancel, [&](const ScanPoint& p, auto&) {
        // Point 6 has already been recorded when its sink cancels, so points 0 to 6 make seven.
        if (p.index == 6) cancel.Cancel();
      });
  EXPECT_EQ(stopped.end, ScanEnd::Stopped);
  EXPECT_EQ(stopped.trace.Points(), 7);

  // A unit error at a point ends it there.
  cancel.Reset();
  const MonitorResult failed = RunMonitor(open, Exchange(), cancel, [&](const ScanPoint& p, auto&) {
    if (p.index == 1) {
      // Armed after point 1, so point 2 fails on its power read and the trace holds two points.
      ASSERT_TRUE(simulator.Inject("status:LSPW:3"));
    }
  });
  EXPECT_EQ(failed.end, ScanEnd::UnitError) << failed.message;
  EXPECT_EQ(failed.failedAt, 2);
  EXPECT_EQ(failed.trace.Points(), 2);
}

// A late answer moves the monitor's cadence: the next point comes one interval after the
// late one, not at once to catch up.
TEST_F(ScanTest, MonitorWaitsAFullIntervalAfterALateAnswer) {
  LaserOn();
  constexpr double kInterval = 0.1;
  constexpr double kClockSlack = 1e-3;  // a wait rounded to the clock's tick
  std::vector<ScanPoint> seen;
  const MonitorResult r =
      RunMonitor(Monitor(kInterval), Exchange(), cancel, [&](const ScanPoint& p, auto&) {
        seen.push_back(p);
        if (p.index == 1) {
          ASSERT_TRUE(simulator.Inject("late:LSPW:400"));  // point 2's power read
        }
        if (p.index == 3) cancel.Cancel();
      });
  EXPECT_EQ(r.end, ScanEnd::Stopped) << r.message;
  ASSERT_EQ(seen.size(), 4u);
  // The gap can reach 400 ms only because a point's time is taken after its power answer, not when
  // its exchange starts.
  EXPECT_GE(seen[2].seconds - seen[1].seconds, 0.4 - kClockSlack);  // the late one
  // Waits only ever last longer than asked: the bound holds on a loaded machine too.
  EXPECT_GE(seen[3].seconds - seen[2].seconds, kInterval - kClockSlack);
}

namespace meter {

// A meter that answers from a script, one reply per call, and counts its calls.
struct ScriptedMeter {
  // Must hold at least one reply: read subtracts one from the size, which would wrap around for an
  // empty list.
  std::vector<MeterReply> replies;  // read; the last one repeats
  MeterReply started{MeterReply::Kind::Level, 0.0, {}};
  int reads = 0;
  bool startedAt = false;
  // The hooks hold a pointer to this object, so it has to stay in place for as long as the scan
  // uses them. The ask hook is left unset, so these scans use the meter through start and read
  // alone.
  ScanMeter Hooks() {
    ScanMeter m;
    m.start = [this] {
      startedAt = true;
      return started;
    };
    m.read = [this] {
      // Stops at the last reply: with two scripted replies, the third call takes min(2, 1) and so
      // index 1 again.
      const std::size_t i =
          std::min<std::size_t>(static_cast<std::size_t>(reads), replies.size() - 1);
      ++reads;
      return replies[i];
    };
    return m;
  }
};

MeterReply Level(double dbm) { return {MeterReply::Kind::Level, dbm, {}}; }
MeterReply NoLight() { return {MeterReply::Kind::NoLight, 0.0, {}}; }
MeterReply Failed(const char* why) { return {MeterReply::Kind::Failed, 0.0, why}; }

// Hides the outer function of the same name within this namespace and adds the number of reads per
// point.
ScanSettings Settings(double start, double stop, double step, int averages = 1) {
  ScanSettings s;
  s.startNm = start;
  s.stopNm = stop;
  s.stepNm = step;
  s.averages = averages;
  return s;
}

// Builds what an earlier scan with these settings would offer as a reference. Wavelengths come
// from the same index rule as the scan's, so they match point for point; only index, set value and
// meter level are filled in.
std::vector<ScanPoint> Reference(const ScanSettings& s, double meterDbm) {
  std::vector<ScanPoint> out;
  for (int64_t i = 0; i < ScanPointCount(s); ++i) {
    ScanPoint p;
    p.index = i;
    p.setNm = ScanSetNm(s, i);
    p.meter = OpticalLevel{false, meterDbm};
    out.push_back(p);
  }
  return out;
}

// Without a reference, transmission is the meter's level minus the unit's own power; with one, it
// is the meter's level minus the reference's level at the same point.
TEST_F(ScanTest, AMeterReadingGivesTransmissionAgainstThePowerOrTheReference) {
  LaserOn();
  const ScanSettings s = Settings(1300.0, 1302.0, 1.0, 2);
  // The unit reads 6 dBm flat (fixed power, no noise).
  ScriptedMeter meter{{Level(-10.0), NoLight()}};
  ScanContext ctx;
  ctx.meter = meter.Hooks();
  ScanResult r = RunScan(s, Exchange(), cancel, {}, ctx);
  ASSERT_EQ(r.end, ScanEnd::Completed) << r.message;
  ASSERT_EQ(r.points.size(), 3u);
  EXPECT_EQ(meter.reads, 6) << "the meter is read as often as the power";
  const double halfOfTenthMw = 10.0 * std::log10(0.05);  // (0.1 mW + nothing) / 2
  EXPECT_NEAR(r.points[0].meter->db, halfOfTenthMw, 1e-9) << "averaged in mW, no light as 0";
  EXPECT_NEAR(r.points[0].transmission->db, halfOfTenthMw - 6.0, 1e-9);

  ScriptedMeter dark{{NoLight()}};
  ctx.meter = dark.Hooks();
  r = RunScan(s, Exchange(), cancel, {}, ctx);
  ASSERT_EQ(r.end, ScanEnd::Completed) << r.message;
  EXPECT_TRUE(r.points[1].meter->noLight);
  EXPECT_TRUE(r.points[1].transmission->noLight) << "no light is never a number";

  ScriptedMeter through{{Level(-14.0)}};
  const std::vector<ScanPoint> ref = Reference(s, -4.0);
  ctx.meter = through.Hooks();
  // The context keeps only a pointer, so the reference has to outlive the run.
  ctx.reference = &ref;
  r = RunScan(s, Exchange(), cancel, {}, ctx);
  ASSERT_EQ(r.end, ScanEnd::Completed) << r.message;
  // -14 - (-4) is -10 dB. Had the unit's 6 dBm been used in spite of the reference, the result
  // would be -20.
  for (const ScanPoint& p : r.points) EXPECT_NEAR(p.transmission->db, -10.0, 1e-9);
}

// Leaves the laser unswitched and sends nothing itself, so the simulator's request list must still
// be empty at the end.
TEST_F(ScanTest, MeterAndReferenceRefusalsComeBeforeTheUnitIsAsked) {
  const ScanSettings s = Settings(1300.0, 1302.0, 1.0);
  std::vector<ScanPoint> shorter = Reference(Settings(1300.0, 1301.0, 1.0), -4.0);
  // Has the right number of points but lies 0.5 nm higher, so only a comparison of wavelengths can
  // reject it.
  std::vector<ScanPoint> shifted = Reference(Settings(1300.5, 1302.5, 1.0), -4.0);
  std::vector<ScanPoint> unmetered = Reference(s, -4.0);
  // One point without a reading is enough to make the whole reference unusable.
  unmetered[1].meter.reset();
  std::vector<ScanPoint> dark = Reference(s, -4.0);
  // A point without light offers no level to subtract, so it is refused with its wavelength, here
  // the last point at 1302 nm.
  dark[2].meter->noLight = true;
  const std::vector<ScanPoint> fits = Reference(s, -4.0);
  struct Case {
    const char* name;
    MeterReply start;
    bool withMeter;
    const std::vector<ScanPoint>* reference;
    ScanEnd end;
    bool meterFailed;
    const char* message;
  };
  const Case cases[] = {
      {"meter unreachable", Failed("power meter tcp://127.0.0.1:9: cannot open"), true, nullptr,
       ScanEnd::Refused, true, "power meter tcp://127.0.0.1:9: cannot open"},
      {"stopped while the meter was asked",
       {MeterReply::Kind::Stopped, 0, {}},
       true,
       nullptr,
       ScanEnd::Stopped,
       false,
       "Stopped."},
      {"reference without a meter", Level(0), false, &fits, ScanEnd::Refused, false,
       "A reference needs a power meter."},
      {"reference of other length", Level(0), true, &shorter, ScanEnd::Refused, false,
       "The reference does not fit this scan: the reference has 2 points, 1300.000 nm to "
       "1301.000 nm; this scan has 3, 1300.000 nm to 1302.000 nm."},
      {"reference on other points", Level(0), true, &shifted, ScanEnd::Refused, false,
       "The reference does not fit this scan: the reference's point 0 is at 1300.500 nm, this "
       "scan's at 1300.000 nm."},
      {"reference without meter readings", Level(0), true, &unmetered, ScanEnd::Refused, false,
       "The reference does not fit this scan: the reference was measured without a power "
       "meter."},
      {"reference with no light", Level(0), true, &dark, ScanEnd::Refused, false,
       "The reference does not fit this scan: the reference had no light at 1302.000 nm."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedMeter meter{{Level(-3.0)}, c.start};
    ScanContext ctx;
    if (c.withMeter) ctx.meter = meter.Hooks();
    ctx.reference = c.reference;
    const ScanResult r = RunScan(s, Exchange(), cancel, {}, ctx);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.meterFailed, c.meterFailed);
    EXPECT_EQ(r.message, c.message);
    // The counter is not reset between rows, so zero here covers the earlier rows as well.
    EXPECT_EQ(m_exchanges, 0) << "nothing went to the unit";
    EXPECT_EQ(meter.reads, 0);
  }
  EXPECT_TRUE(simulator.Requests().empty());
}

// With one read per point, the fourth scripted reply belongs to point 3, so points 0 to 2 stay.
TEST_F(ScanTest, AMeterFailingMidScanEndsTheRunKeepingThePointsBefore) {
  LaserOn();
  ScriptedMeter meter{
      {Level(-3.0), Level(-3.0), Level(-3.0),
       Failed("power meter tcp://127.0.0.1:5025: no answer to READ:POW? in 3.0 s")}};
  ScanContext ctx;
  ctx.meter = meter.Hooks();
  std::vector<int64_t> seen;
  const ScanResult r = RunScan(
      Settings(1300.0, 1310.0, 1.0), Exchange(), cancel,
      [&](const ScanPoint& p, const ScanProgress&) { seen.push_back(p.index); }, ctx);
  EXPECT_EQ(r.end, ScanEnd::MeterError);
  EXPECT_TRUE(r.meterFailed);
  EXPECT_EQ(r.failedAt, 3);
  EXPECT_EQ(r.points.size(), 3u);
  // The sink is called only for completed points, so the failing one must not show up here.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  // The meter's own text has to arrive unchanged, since it names the device and the query that
  // failed.
  EXPECT_EQ(r.message, "power meter tcp://127.0.0.1:5025: no answer to READ:POW? in 3.0 s");
  EXPECT_EQ(ScanEndText(r.end), "meter error");
}

// With an ask hook, each power read is enclosed by the meter's query and its answer, so both
// instruments measure over the same time. The order of events is what is checked, as the levels
// alone would not show it.
TEST_F(ScanTest, AMeterThatTakesItsQueryFirstMeasuresWhileTheUnitsPowerIsRead) {
  LaserOn();
  // Each point's exchanges and the meter's calls, in order.
  std::vector<std::string> events;
  const ScanExchange unit = [&](const Bytes& request) {
    // Logged before the request is passed on, so its place in the list is the order of sending.
    events.push_back(CodeOf(request.data(), request.size()));
    return Exchange()(request);
  };
  struct Case {
    const char* name;
    std::vector<MeterReply> asks;  // one per ask; the last one repeats
    ScanEnd end;
    std::size_t points;
    std::vector<std::string> lastEvents;  // the last point's (the failing one's)
  };
  // Two reads per point make two asks per point. Three good asks followed by a failure therefore
  // fail in the second point's second ask, and a stop on the second ask falls within point 0 and
  // leaves no points.
  const Case cases[] = {
      {"every ask taken",
       {Level(0)},
       ScanEnd::Completed,
       2,
       {"GOWL", "GTWL", "ask", "LSPW", "read", "ask", "LSPW", "read"}},
      {"the second point's second ask fails",
       {Level(0), Level(0), Level(0), Failed("power meter tcp://127.0.0.1:5025: cannot send")},
       ScanEnd::MeterError,
       1,
       {"GOWL", "GTWL", "ask", "LSPW", "read", "ask"}},
      {"stopped in an ask",
       {Level(0), {MeterReply::Kind::Stopped, 0.0, {}}},
       ScanEnd::Stopped,
       0,
       {"GOWL", "GTWL", "ask", "LSPW", "read", "ask"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::size_t asks = 0;
    ScanMeter m;
    m.start = [] { return Level(0); };
    m.ask = [&] {
      events.push_back("ask");
      // The position stops at the last scripted reply, while the counter keeps rising.
      return c.asks[std::min(asks++, c.asks.size() - 1)];
    };
    m.read = [&] {
      events.push_back("read");
      return Level(-3.0);
    };
    ScanContext ctx;
    ctx.meter = m;
    const ScanResult r = RunScan(Settings(1300.0, 1301.0, 1.0, 2), unit, cancel, {}, ctx);
    EXPECT_EQ(r.end, c.end) << r.message;
    EXPECT_EQ(r.points.size(), c.points);
    // Searching from the back finds the last tune. base() of a reverse iterator points one past
    // the element found, hence the step back. This needs at least one GOWL in the list, and each
    // row tunes before it ends.
    const auto lastTune = std::find(events.rbegin(), events.rend(), "GOWL").base() - 1;
    EXPECT_EQ(std::vector<std::string>(lastTune, events.end()), c.lastEvents);
    if (c.end == ScanEnd::MeterError) {
      EXPECT_EQ(r.message, "power meter tcp://127.0.0.1:5025: cannot send");
      EXPECT_EQ(r.failedAt, 1);
    }
    for (const ScanPoint& p : r.points) EXPECT_NEAR(p.meter->db, -3.0, 1e-9);
  }
}

// Writes lines with meter columns and notes, then parses the same text back, so writer and parser
// are held to one format.
TEST(ScanCsvTest, MeterColumnsNotesAndReadingBack) {
  EXPECT_EQ(ScanMeterCsvHeader(),
            "index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s");
  ScanPoint p;
  p.index = 2;
  p.setNm = 1310.5;
  p.readNm = 1310.5;
  p.powerDbm = 6.0;
  p.seconds = 0.25;
  p.meter = OpticalLevel{false, -14.0004};
  p.transmission = OpticalLevel{false, -20.0004};
  EXPECT_EQ(ScanCsvLine(p), "2,1310.500,1310.500,6.000,-14.000,-20.000,0.250");
  ScanPoint dark = p;
  dark.index = 3;
  // When noLight is set, the stored number is not written; both columns read "no light" instead.
  dark.meter = OpticalLevel{true, 0.0};
  dark.transmission = OpticalLevel{true, 0.0};
  EXPECT_EQ(ScanCsvLine(dark), "3,1310.500,1310.500,6.000,no light,no light,0.250");
  // Control characters in the device's name are written as escapes. A raw line break would end the
  // comment and leave the rest of the name standing as a line of data.
  EXPECT_EQ(ScanMeterCsvNotes({"ACME\nPM\x1b", "READ:POW?", "W", "ref.csv"}),
            "# meter: ACME\\x0aPM\\x1b\n# meter query: READ:POW?\n# meter unit: W\n"
            "# reference: ref.csv\n");

  // The parser wants indices that count up from 0, so both points are renumbered before they are
  // written.
  p.index = 0;
  dark.index = 1;
  // The header ends in CR LF and the data lines in LF alone, so the parser has to cope with both
  // in one file.
  const std::string text = ScanMeterCsvNotes({"ACME", "READ:POW?", "dBm", ""}) +
                           ScanMeterCsvHeader() + "\r\n" + ScanCsvLine(p) + "\n" +
                           ScanCsvLine(dark) + "\n";
  std::vector<ScanPoint> back;
  std::string error;
  ASSERT_TRUE(ParseScanCsv(text, &back, &error)) << error;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_DOUBLE_EQ(back[0].setNm, 1310.5);
  // The point held -14.0004, but the file keeps three decimals, so exactly -14 comes back.
  EXPECT_DOUBLE_EQ(back[0].meter->db, -14.0);
  EXPECT_TRUE(back[1].meter->noLight);
}

TEST(ScanCsvTest, MalformedFilesAreRefusedWithTheLineAndWhy) {
  const std::string head = ScanMeterCsvHeader() + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // "nan" has its own row because common number parsers accept it, yet as a level it would spoil
  // later arithmetic. The escape sequence must be shown as text, so that printing the error does
  // not send control bytes to the terminal.
  const Case cases[] = {
      {"empty", "", "no scan's CSV header in it"},
      {"comments only", "# meter: x\n", "no scan's CSV header in it"},
      {"other header", "a,b,c\n1,2,3\n",
       "line 1: not a scan's CSV header: expected "
       "index,set_nm,read_nm,power_dbm,meter_dbm,transmission_db,time_s"},
      {"few fields", head + "0,1310.000,1310.000\n", "line 2: expected 7 fields, found 3"},
      {"not a number", head + "0,13l0.000,1310.000,6.000,-3.000,-9.000,0.1\n",
       "line 2: set_nm is not a number: '13l0.000'"},
      {"nan", head + "0,1310.000,1310.000,6.000,nan,-9.000,0.1\n",
       "line 2: meter_dbm is not a number: 'nan'"},
      {"control bytes", head + "0,1310.000,1310.000,6.000,\x1b[2J,-9.000,0.1\n",
       "line 2: meter_dbm is not a number: '\\x1b[2J'"},
      {"index out of order", head + "5,1310.000,1310.000,6.000,-3.000,-9.000,0.1\n",
       "line 2: index '5' out of order, expected 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScanPoint> points;
    std::string error;
    EXPECT_FALSE(ParseScanCsv(c.text, &points, &error));
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace meter

}  // namespace
}  // namespace deze
