// The simulated unit's answers and schedules, driven with a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire/frame.h"
#include "unit_model.h"

namespace deze::sim {
namespace {

// Checks a simulated laser unit by handing it request frames and comparing the answer bytes, its
// getters and its timed sweep reports. Ask sends a request through UnitModel::Handle, tests the
// frame's shape and returns it; PayloadOf, StatusOf and S32At then take the answer apart. Time
// enters only as an argument, so the tests wait for nothing: they pass kT0 plus an offset to
// Handle or TakeDueReports. Sweep tests turn the laser on first, start the sweep with an SWST
// request and then collect reports at chosen times. Firmware tests send pages in a given order and
// read the verdict after the install request.
const TimePoint kT0 = TimePoint{} + std::chrono::hours(1);

// Cuts off the header and the checksum, so offsets in the tests count from the payload's start,
// where an answer has its 16-bit status. The frame must be at least header plus checksum long.
Bytes PayloadOf(const Bytes& frame) {
  return Bytes(frame.begin() + kHeaderSize, frame.end() - kChecksumSize);
}
uint16_t StatusOf(const Bytes& frame) { return StatusWord(frame.data(), frame.size()); }
// The four bytes are read unsigned and then reinterpreted, so negative powers such as -12345 come
// out with their sign.
int32_t S32At(const Bytes& payload, std::size_t at) {
  return static_cast<int32_t>(GetU32(payload.data() + at));
}

// With no noise and a fixed power, a read with the laser on gives exactly powerMdbm, so tests can
// compare for equality.
UnitConfig QuietConfig() {
  UnitConfig c;
  c.powerNoiseMdbm = 0;
  c.fixedPower = true;
  return c;
}

// Sends a request and checks the answer is well formed and carries the request's code.
Bytes Ask(UnitModel& unit, const Bytes& request, TimePoint now = kT0) {
  // Only the frame is kept: a test that cares about the reply's delay has to call Handle itself.
  // The checks below use EXPECT, so a malformed answer is recorded as a failure and the test still
  // runs on.
  const Reply r = unit.Handle(request, now);
  EXPECT_TRUE(ChecksumOk(r.frame.data(), r.frame.size()));
  EXPECT_EQ(r.frame[0], kSync);
  EXPECT_EQ(CodeOf(r.frame.data(), r.frame.size()), CodeOf(request.data(), request.size()));
  // The length field counts 16-bit words, hence the doubling.
  EXPECT_EQ(r.frame.size(),
            kHeaderSize + 2u * LengthField(r.frame.data(), r.frame.size()) + kChecksumSize);
  return r.frame;
}

// Reads a fixed-width text field up to its first zero byte. Text that fills the field has no zero;
// find then gives npos and substr keeps the whole width.
std::string TextAt(const Bytes& payload, std::size_t at, std::size_t width) {
  std::string s(reinterpret_cast<const char*>(payload.data() + at), width);
  return s.substr(0, s.find('\0'));
}

TEST(UnitModelIdentity, FieldsSitAtTheirPositions) {
  UnitConfig c = QuietConfig();
  c.identity.partNumber = "ABC";
  // 32 characters for a field of 20, so the answer must stop after "SERIAL-NUMBER-TOO-LO" and
  // leave the next field, at 42, untouched.
  c.identity.serialNumber = "SERIAL-NUMBER-TOO-LONG-FOR-FIELD";
  c.identity.temperatureTenthsC = 300;
  UnitModel unit(c);

  Bytes p = PayloadOf(Ask(unit, BuildSnfv()));
  ASSERT_EQ(p.size(), kIdentityPayloadSize);
  EXPECT_EQ(GetU16(p.data()), kStatusOk);
  EXPECT_EQ(TextAt(p, 2, 20), "ABC");
  // The text starts at offset 2 and "ABC" takes three bytes, so offset 5 is the first one after
  // it. TextAt stops at a zero and could not show what follows.
  EXPECT_EQ(p[5], 0) << "text is zero padded";
  EXPECT_EQ(TextAt(p, 22, 20), "SERIAL-NUMBER-TOO-LO") << "text is cut at the field width";
  EXPECT_EQ(TextAt(p, 42, 10), c.identity.manufactureDate);
  EXPECT_EQ(TextAt(p, 52, 8), c.identity.firmwareVersion);
  EXPECT_EQ(TextAt(p, 60, 8), c.identity.pcbVersion);
  EXPECT_EQ(GetU16(p.data() + 72), 300);
  EXPECT_EQ(p[75], 0) << "laser off";
  EXPECT_EQ(S32At(p, 76), c.rangeStartPm);
  EXPECT_EQ(S32At(p, 80), c.rangeEndPm);

  // The identity is asked for again because its laser flag has to follow the current state, not
  // the state at construction.
  Ask(unit, BuildLson());
  p = PayloadOf(Ask(unit, BuildSnfv()));
  EXPECT_EQ(p[75], 1) << "laser on";
}

TEST(UnitModelState, ReportsLaserWavelengthAndPower) {
  UnitConfig c;
  c.powerMdbm = -12345;
  c.powerNoiseMdbm = 20;
  c.fixedPower = true;
  UnitModel unit(c);

  Bytes p = PayloadOf(Ask(unit, BuildStat()));
  ASSERT_EQ(p.size(), kStatePayloadSize);
  // Byte 3 is the laser flag. While it is 0 the power field holds the dark level instead of
  // powerMdbm.
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(S32At(p, 4), c.initialWavelengthPm);
  EXPECT_EQ(S32At(p, 8), c.darkPowerMdbm);

  Ask(unit, BuildLson());
  // Noise may differ from read to read, so one read would prove little; each of the twenty must
  // stay within powerNoiseMdbm of the set power.
  for (int i = 0; i < 20; ++i) {
    p = PayloadOf(Ask(unit, BuildStat()));
    EXPECT_EQ(p[3], 1);
    EXPECT_NEAR(S32At(p, 8), c.powerMdbm, c.powerNoiseMdbm);
  }
}

TEST(UnitModelPower, NeedsTheLaserOn) {
  UnitModel unit(QuietConfig());
  Bytes a = Ask(unit, BuildLspw());
  EXPECT_EQ(StatusOf(a), kStatusNotAvailable);
  // A refusal carries the status alone. The accepted answer below has 6 bytes: 2 of status and 4
  // of power.
  EXPECT_EQ(PayloadOf(a).size(), 2u);

  Ask(unit, BuildLson());
  const Bytes p = PayloadOf(Ask(unit, BuildLspw()));
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(GetU16(p.data()), kStatusOk);
  EXPECT_EQ(S32At(p, 2), unit.Config().powerMdbm);

  Ask(unit, BuildLsof());
  EXPECT_EQ(StatusOf(Ask(unit, BuildLspw())), kStatusNotAvailable);
}

TEST(UnitModelLaser, OnAnswerCarriesRangeAndCurrentWavelength) {
  UnitModel unit(QuietConfig());
  // Moves the unit directly, without a tuning request, to a value that is neither an end of the
  // range nor the start wavelength, so the three numbers in the answer can't be confused.
  unit.SetWavelengthPm(1333333);
  const Bytes p = PayloadOf(Ask(unit, BuildLson()));
  ASSERT_EQ(p.size(), 14u);
  EXPECT_EQ(GetU16(p.data()), kStatusOk);
  EXPECT_EQ(S32At(p, 2), 1260000);
  EXPECT_EQ(S32At(p, 6), 1360000);
  EXPECT_EQ(S32At(p, 10), 1333333);
  EXPECT_TRUE(unit.LaserOn());

  const Bytes off = Ask(unit, BuildLsof());
  EXPECT_EQ(PayloadOf(off).size(), 2u);
  EXPECT_FALSE(unit.LaserOn());
}

struct TuneCase {
  const char* name;
  Bytes request;
  uint16_t status;
  int32_t wavelengthAfter;  // the unit starts at 1310000 pm
};

TEST(UnitModelTuning, MovesWithinTheRangeOnly) {
  // The rows sit on both sides of each limit: 50000 pm down from 1310000 lands exactly on 1260000
  // and is accepted, 50001 is refused. The UPWL step travels in 16 bits, so 70000 arrives as 70000
  // - 65536 = 4464 and the unit ends at 1314464.
  const TuneCase cases[] = {
      {"GOWL inside", BuildGowlPm(1300000), kStatusOk, 1300000},
      {"GOWL range start", BuildGowlPm(1260000), kStatusOk, 1260000},
      {"GOWL range end", BuildGowlPm(1360000), kStatusOk, 1360000},
      {"GOWL below", BuildGowlPm(1259999), kStatusOutOfRange, 1310000},
      {"GOWL above", BuildGowlPm(1360001), kStatusOutOfRange, 1310000},
      {"GOWL without payload", BuildFrame("GOWL", {}), kStatusOutOfRange, 1310000},
      {"UPWL 10 pm", BuildUpwl(10), kStatusOk, 1310010},
      {"UPWL sends 70000 as 4464", BuildUpwl(70000), kStatusOk, 1314464},
      {"DNWL 50000 pm", BuildDnwl(50000), kStatusOk, 1260000},
      {"DNWL past the start", BuildDnwl(50001), kStatusOutOfRange, 1310000},
      {"UPWL past the end", BuildUpwl(50001), kStatusOutOfRange, 1310000},
      {"GTWL", BuildGtwl(), kStatusOk, 1310000},
  };
  for (const TuneCase& c : cases) {
    // A new unit for each row, so that every move starts from 1310000 whatever the row before did.
    UnitModel unit(QuietConfig());
    const Bytes a = Ask(unit, c.request);
    EXPECT_EQ(StatusOf(a), c.status) << c.name;
    EXPECT_EQ(unit.WavelengthPm(), c.wavelengthAfter) << c.name;
    const Bytes p = PayloadOf(a);
    // An accepted request answers with the wavelength after the move, and GTWL uses the same
    // layout without moving. A refused one gives the status alone and leaves the wavelength as it
    // was.
    if (c.status == kStatusOk) {
      ASSERT_EQ(p.size(), 6u) << c.name;
      EXPECT_EQ(S32At(p, 2), c.wavelengthAfter) << c.name;
    } else {
      EXPECT_EQ(p.size(), 2u) << c.name;
    }
  }
}

TEST(UnitModelRequests, UnknownCodeAndBadChecksumAreRefused) {
  UnitModel unit(QuietConfig());
  EXPECT_EQ(StatusOf(Ask(unit, BuildFrame("XYZW", {0, 0}))), kStatusUnknownCommand);

  Bytes bad = BuildGowlPm(1300000);
  // Flips one bit in the checksum at the frame's end. Code and payload stay intact, so the answer
  // can still name GOWL, and 1300000 would be a valid target if the checksum were ignored.
  bad.back() ^= 0x01;
  const Reply r = unit.Handle(bad, kT0);
  EXPECT_EQ(CodeOf(r.frame.data(), r.frame.size()), "GOWL");
  EXPECT_EQ(StatusOf(r.frame), kStatusChecksum);
  EXPECT_EQ(unit.WavelengthPm(), 1310000) << "a corrupt request changes nothing";
}

TEST(UnitModelRequests, PowerReferenceScanTakesItsTime) {
  UnitConfig c = QuietConfig();
  c.powerReferenceScan = Ms(250);
  UnitModel unit(c);
  // Calls Handle directly because the scan's duration is in the reply's delay, which Ask drops.
  const Reply r = unit.Handle(BuildSref(), kT0);
  EXPECT_EQ(StatusOf(r.frame), kStatusOk);
  EXPECT_EQ(r.delay, Ms(250));
}

// The power read at a wavelength (laser on), at `now`.
int32_t PowerAt(UnitModel& unit, int32_t pm, TimePoint now = kT0) {
  // Tunes first and then reads, so the unit stays at pm afterwards. The laser must be on:
  // otherwise the LSPW answer is only a status and there is no power at offset 2.
  EXPECT_EQ(StatusOf(Ask(unit, BuildGowlPm(pm), now)), kStatusOk);
  const Bytes p = PayloadOf(Ask(unit, BuildLspw(), now));
  return S32At(p, 2);
}

// Noise and drift are zero, but unlike QuietConfig this leaves fixedPower alone, so the dependence
// on wavelength shows without anything else mixed in.
UnitConfig CurveConfig() {
  UnitConfig c;
  c.powerNoiseMdbm = 0;
  c.driftMdbm = 0;
  return c;
}

TEST(UnitModelCurve, PowerFollowsAGainProfileThatTheReferenceScanFlattens) {
  UnitModel unit(CurveConfig());
  const UnitConfig& c = unit.Config();
  Ask(unit, BuildLson());
  const int32_t mid = PowerAt(unit, 1310000);
  const int32_t low = PowerAt(unit, 1260000);
  const int32_t high = PowerAt(unit, 1360000);
  EXPECT_NEAR(mid, c.powerMdbm, c.rippleMdbm);
  // A few dB lower at both ends.
  EXPECT_NEAR(low, c.powerMdbm - c.edgeDropMdbm, c.rippleMdbm);
  EXPECT_NEAR(high, c.powerMdbm - c.edgeDropMdbm, c.rippleMdbm);
  // The two tolerances above depend on the configured ripple; this asks for a real drop of more
  // than 2000 between the middle and the end.
  EXPECT_LT(high, mid - 2000);
  // Smooth: no jump between neighbours 0.1 nm apart, but a ripple over the range.
  int32_t previous = PowerAt(unit, 1260000);
  std::set<int32_t> levels;
  // A thousand steps of 100 pm, each compared with the read before it, so a jump anywhere in the
  // range is caught.
  for (int32_t pm = 1260100; pm <= 1360000; pm += 100) {
    const int32_t now = PowerAt(unit, pm);
    EXPECT_LT(std::abs(now - previous), 60) << pm;
    levels.insert(now);
    previous = now;
  }
  // A flat or coarsely stepped curve would pass the smoothness check too; over 100 distinct levels
  // rule it out.
  EXPECT_GT(levels.size(), 100u);

  EXPECT_EQ(StatusOf(Ask(unit, BuildSref())), kStatusOk);
  EXPECT_TRUE(unit.Referenced());
  // After the reference scan each of these wavelengths reads the same power, and that level is the
  // lowered one of the range ends, not the higher one of the middle. Equality is exact because
  // noise and drift are off.
  for (int32_t pm : {1260000, 1285500, 1310000, 1343210, 1360000})
    EXPECT_EQ(PowerAt(unit, pm), c.powerMdbm - c.edgeDropMdbm) << pm;
}

TEST(UnitModelCurve, NoiseDependsOnTheSeedAndTheReadsNotOnTiming) {
  UnitConfig c = CurveConfig();
  c.powerNoiseMdbm = 15;
  c.noiseSeed = 7;
  // a and b share seed 7 and must give the same sequence; other gets seed 8 and must not.
  UnitModel a(c), b(c);
  c.noiseSeed = 8;
  UnitModel other(c);
  for (UnitModel* u : {&a, &b, &other}) Ask(*u, BuildLson());
  std::vector<int32_t> first, second, third;
  // Ten wavelengths with three power reads each. Only the first of the three tunes, so repeated
  // reads at one wavelength are covered as well.
  for (int32_t pm = 1300000; pm < 1300100; pm += 10) {
    for (int k = 0; k < 3; ++k) {
      first.push_back(k == 0 ? PowerAt(a, pm) : S32At(PayloadOf(Ask(a, BuildLspw())), 2));
      // The same reads later and with state reads in between.
      const TimePoint later = kT0 + std::chrono::minutes(10 + k);
      // b also answers state reads, and at least ten minutes later than a. Its power reads must
      // still match, so a state read must not use up a step of the noise sequence. Drift is zero
      // here, or the later time alone would change the values.
      Ask(b, BuildStat(), later);
      second.push_back(k == 0 ? PowerAt(b, pm, later)
                              : S32At(PayloadOf(Ask(b, BuildLspw(), later)), 2));
      third.push_back(k == 0 ? PowerAt(other, pm) : S32At(PayloadOf(Ask(other, BuildLspw())), 2));
    }
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(first, third);
  const auto [lo, hi] = std::minmax_element(first.begin(), first.end());
  EXPECT_GT(*hi - *lo, 5);  // there is noise
  // Noise of 15 either way spans 30 at most; the other 20 is room for the curve.
  EXPECT_LE(*hi - *lo, 2 * 15 + 20);  // and it is small (the curve moves a little over 0.1 nm)
}

TEST(UnitModelCurve, DriftsSlowlyWithTimeUnlessFixed) {
  UnitConfig c = CurveConfig();
  c.driftMdbm = 100;
  UnitModel unit(c);
  Ask(unit, BuildLson(), kT0);  // the drift's time zero
  const int32_t start = PowerAt(unit, 1310000, kT0);
  // A quarter of the period after the laser came on, the drift has reached its full driftMdbm. All
  // reads are at one wavelength, so the gain curve cancels out of the differences.
  const int32_t quarter = PowerAt(unit, 1310000, kT0 + c.driftPeriod / 4);
  const int32_t secondLater = PowerAt(unit, 1310000, kT0 + std::chrono::seconds(1));
  EXPECT_NEAR(quarter - start, c.driftMdbm, 1);
  EXPECT_LE(std::abs(secondLater - start), 1);  // slow

  c.fixedPower = true;
  UnitModel fixed(c);
  Ask(fixed, BuildLson(), kT0);
  // Read at the range's end, where the curve is low, and at the drift's peak: a fixed power must
  // ignore both and give powerMdbm exactly.
  EXPECT_EQ(PowerAt(fixed, 1260000, kT0 + c.driftPeriod / 4), c.powerMdbm);
}

struct ChannelCase {
  Bytes request;
  uint16_t status;
  uint8_t channelAfter;
};

TEST(UnitModelChannels, StepWrapAndSet) {
  auto goch = [](uint16_t ch) {
    Bytes p;
    PutU16(p, ch);
    return BuildFrame("GOCH", p);
  };
  // The steps run in order on one unit, so each expected channel depends on the row before. DECC
  // from 1 wraps to 8 and INCC from 8 wraps to 1, while GOCH does not wrap: 9 and 0 are refused
  // and channel 5 stays.
  const ChannelCase steps[] = {
      {BuildFrame("GTCH", {}), kStatusOk, 1}, {BuildFrame("INCC", {}), kStatusOk, 2},
      {BuildFrame("DECC", {}), kStatusOk, 1}, {BuildFrame("DECC", {}), kStatusOk, 8},
      {BuildFrame("INCC", {}), kStatusOk, 1}, {goch(5), kStatusOk, 5},
      {goch(9), kStatusOutOfRange, 5},        {goch(0), kStatusOutOfRange, 5},
  };
  UnitModel unit(QuietConfig());
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Bytes p = PayloadOf(Ask(unit, steps[i].request));
    EXPECT_EQ(GetU16(p.data()), steps[i].status) << "step " << i;
    EXPECT_EQ(unit.Channel(), steps[i].channelAfter) << "step " << i;
    // Only an accepted request carries the channel, as a 16-bit value after the status; its low
    // byte is at offset 3.
    if (steps[i].status == kStatusOk) {
      ASSERT_EQ(p.size(), 4u);
      EXPECT_EQ(p[3], steps[i].channelAfter) << "step " << i;
    }
  }
}

// ---- Sweeps ----

SweepSetup SweepOf(int mode, int32_t startPm, int32_t stopPm) {
  SweepSetup s;
  s.mode = static_cast<SweepMode>(mode);  // any byte, valid or not
  s.startPm = startPm;
  s.stopPm = stopPm;
  // Step, cycles, speed and dwell are filled in with values valid for either mode, so a test
  // changes only the field it is about.
  s.stepPm = 5000;
  s.cycles = 1;
  s.speedNmPerS = 400;
  s.dwellMs = 200;
  return s;
}

// One SWDN report taken apart. The first two are activity flags, one for each kind of sweep; done
// and total count reports.
struct SweepReport {
  uint8_t stepped, continuous;
  uint16_t done, total;
};

SweepReport Decode(const Bytes& frame) {
  EXPECT_EQ(CodeOf(frame.data(), frame.size()), "SWDN");
  EXPECT_TRUE(ChecksumOk(frame.data(), frame.size()));
  const Bytes p = PayloadOf(frame);
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(GetU16(p.data()), kStatusOk);
  return {p[2], p[3], GetU16(p.data() + 4), GetU16(p.data() + 6)};
}

UnitModel LaserOnUnit(UnitConfig c = QuietConfig()) {
  UnitModel unit(c);
  // Switches the laser on directly, without an LSON exchange, since a sweep is refused while it is
  // off.
  unit.SetLaserOn(true);
  return unit;
}

struct BadSetupCase {
  const char* name;
  SweepSetup setup;
  bool laserOn;
};

TEST(UnitModelSweep, InvalidSetupsAreRefused) {
  // Takes the setup by value, so cont and step stay valid and each row has a single thing wrong
  // with it. For example, start 1345000 is above the stop of 1340000 but still inside the unit's
  // range.
  auto with = [](SweepSetup s, auto change) {
    change(s);
    return s;
  };
  const SweepSetup cont = SweepOf(1, 1260000, 1340000);
  const SweepSetup step = SweepOf(2, 1260000, 1340000);
  const BadSetupCase cases[] = {
      {"laser off", cont, false},
      {"manual mode", with(cont, [](SweepSetup& s) { s.mode = SweepMode::None; }), true},
      {"mode 3", with(cont, [](SweepSetup& s) { s.mode = static_cast<SweepMode>(3); }), true},
      {"start equals stop", with(cont, [](SweepSetup& s) { s.stopPm = s.startPm; }), true},
      {"start above stop", with(cont, [](SweepSetup& s) { s.startPm = 1345000; }), true},
      {"start below range", with(cont, [](SweepSetup& s) { s.startPm = 1259000; }), true},
      {"stop above range", with(cont, [](SweepSetup& s) { s.stopPm = 1361000; }), true},
      {"zero cycles", with(cont, [](SweepSetup& s) { s.cycles = 0; }), true},
      {"speed not in the table", with(cont, [](SweepSetup& s) { s.speedNmPerS = 70; }), true},
      {"stepped zero step", with(step, [](SweepSetup& s) { s.stepPm = 0; }), true},
      {"stepped negative step", with(step, [](SweepSetup& s) { s.stepPm = -1000; }), true},
      {"stepped zero dwell", with(step, [](SweepSetup& s) { s.dwellMs = 0; }), true},
  };
  for (const BadSetupCase& c : cases) {
    UnitModel unit(QuietConfig());
    unit.SetLaserOn(c.laserOn);
    const Bytes a = Ask(unit, BuildSwst(c.setup));
    EXPECT_EQ(StatusOf(a), kStatusOutOfRange) << c.name;
    EXPECT_FALSE(unit.Sweeping()) << c.name;
    // A refused start must leave no report scheduled, or one would turn up later for a sweep that
    // never ran.
    EXPECT_FALSE(unit.NextReportDue().has_value()) << c.name;
  }

  // Speed is checked in continuous mode only, step and dwell in stepped mode only.
  UnitModel unit = LaserOnUnit();
  EXPECT_EQ(StatusOf(Ask(unit, BuildSwst(with(cont, [](SweepSetup& s) { s.dwellMs = 0; })))),
            kStatusOk);
  // A fresh unit, because the one before is now sweeping and could answer the second start
  // differently.
  unit = LaserOnUnit();
  EXPECT_EQ(StatusOf(Ask(unit, BuildSwst(with(step, [](SweepSetup& s) { s.speedNmPerS = 7; })))),
            kStatusOk);
}

TEST(UnitModelSweep, SteppedSweepReportsEachPointAndEndsWithBothActivitiesZero) {
  UnitModel unit = LaserOnUnit();
  SweepSetup s = SweepOf(2, 1300000, 1301000);
  // 1300000 to 1301000 in steps of 250 gives 1000 / 250 + 1 = 5 points, both ends included. Two
  // cycles make 10 reports, one for each dwell of 100 ms.
  s.stepPm = 250;  // 5 points a cycle
  s.cycles = 2;
  s.dwellMs = 100;
  ASSERT_EQ(StatusOf(Ask(unit, BuildSwst(s))), kStatusOk);
  ASSERT_TRUE(unit.Sweeping());
  // A point is reported when its dwell ends, so the first report is due at 100 ms and nothing at
  // 99.
  EXPECT_EQ(unit.NextReportDue(), kT0 + Ms(100));
  EXPECT_TRUE(unit.TakeDueReports(kT0 + Ms(99)).empty());

  for (int n = 1; n <= 10; ++n) {
    // Taking a report also removes it: each call, 100 ms after the last, must return exactly one
    // and not the earlier ones again.
    const std::vector<Bytes> due = unit.TakeDueReports(kT0 + Ms(100 * n));
    ASSERT_EQ(due.size(), 1u) << "report " << n;
    const SweepReport r = Decode(due[0]);
    EXPECT_EQ(r.done, n);
    EXPECT_EQ(r.total, 10);
    // Each cycle starts over from the start wavelength instead of running back: report 5 is at
    // 1301000 and report 6 at 1300000 again.
    EXPECT_EQ(unit.WavelengthPm(), 1300000 + ((n - 1) % 5) * 250) << "report " << n;
    // The last report clears the activity flag, which is how the other end can tell that the sweep
    // is over without comparing counts.
    if (n < 10) {
      EXPECT_EQ(r.stepped, 1) << "report " << n;
      EXPECT_EQ(r.continuous, 0) << "report " << n;
    } else {
      EXPECT_EQ(r.stepped, 0);
      EXPECT_EQ(r.continuous, 0);
    }
  }
  EXPECT_FALSE(unit.Sweeping());
  EXPECT_FALSE(unit.NextReportDue().has_value());
  EXPECT_TRUE(unit.TakeDueReports(kT0 + std::chrono::hours(1)).empty());
}

TEST(UnitModelSweep, ContinuousSweepLastsSpanOverSpeed) {
  UnitConfig c = QuietConfig();
  // With 50 ms asked for, 133.3 ms does not divide evenly; the sweep is cut into three equal
  // parts, each no longer than the interval.
  c.continuousReportInterval = Ms(50);
  UnitModel unit = LaserOnUnit(c);
  // 40 nm at 300 nm/s: 133.3 ms, three reports 44.4 ms apart.
  SweepSetup s = SweepOf(1, 1260000, 1300000);
  s.speedNmPerS = 300;
  ASSERT_EQ(StatusOf(Ask(unit, BuildSwst(s))), kStatusOk);
  EXPECT_TRUE(unit.TakeDueReports(kT0 + Ms(44)).empty());

  // One late call returns all the reports that fell due since the last one, in order. 134 ms is
  // just past the end at 133.3.
  const std::vector<Bytes> due = unit.TakeDueReports(kT0 + Ms(134));
  ASSERT_EQ(due.size(), 3u);
  for (std::size_t i = 0; i < due.size(); ++i) {
    const SweepReport r = Decode(due[i]);
    const bool last = i + 1 == due.size();
    EXPECT_EQ(r.continuous, last ? 0 : 1) << i;
    EXPECT_EQ(r.stepped, 0) << i;
    EXPECT_EQ(r.done, i + 1);
    EXPECT_EQ(r.total, 3);
  }
  EXPECT_EQ(unit.WavelengthPm(), 1300000);
  EXPECT_FALSE(unit.Sweeping());
}

TEST(UnitModelSweep, StopAndLaserOffEndItWithoutFurtherReports) {
  // Both ways of ending a sweep early run through the same steps, each on its own unit.
  for (const Bytes& stop : {BuildSwsp(), BuildLsof()}) {
    UnitModel unit = LaserOnUnit();
    ASSERT_EQ(StatusOf(Ask(unit, BuildSwst(SweepOf(1, 1260000, 1340000)))), kStatusOk);
    // 80 nm at 400 nm/s takes 200 ms, so at 60 ms the sweep is under way with one report out and
    // more still to come.
    ASSERT_EQ(unit.TakeDueReports(kT0 + Ms(60)).size(), 1u);
    EXPECT_EQ(StatusOf(Ask(unit, stop, kT0 + Ms(70))), kStatusOk);
    EXPECT_FALSE(unit.Sweeping());
    // Asked long after the sweep would have ended by itself: neither the remaining reports nor a
    // closing one may appear.
    EXPECT_TRUE(unit.TakeDueReports(kT0 + std::chrono::hours(1)).empty());
  }
}

TEST(UnitModelSweep, TuningIsRefusedWhileSweeping) {
  UnitModel unit = LaserOnUnit();
  ASSERT_EQ(StatusOf(Ask(unit, BuildSwst(SweepOf(1, 1260000, 1340000)))), kStatusOk);
  EXPECT_EQ(StatusOf(Ask(unit, BuildGowlPm(1300000))), kStatusNotAvailable);
  EXPECT_EQ(StatusOf(Ask(unit, BuildUpwl(1))), kStatusNotAvailable);
  // Reading the wavelength changes nothing, so it is still answered during a sweep.
  EXPECT_EQ(StatusOf(Ask(unit, BuildGtwl())), kStatusOk);
}

TEST(UnitModelSweep, CountsBeyondSixteenBitsKeepTheirProportion) {
  UnitModel unit = LaserOnUnit();
  SweepSetup s = SweepOf(2, 1260000, 1360000);
  s.stepPm = 1;  // 100001 points
  s.dwellMs = 1;
  ASSERT_EQ(StatusOf(Ask(unit, BuildSwst(s))), kStatusOk);
  const std::vector<Bytes> half = unit.TakeDueReports(kT0 + Ms(50000));
  // Only the counts inside the reports are scaled; every point still gives its own report.
  ASSERT_EQ(half.size(), 50000u);
  SweepReport r = Decode(half.back());
  EXPECT_EQ(r.total, 0xFFFF);
  // 50000 of 100001 points, scaled to a total of 65535, is about 32767. The tolerance of 2 leaves
  // room for rounding.
  EXPECT_NEAR(r.done, 0xFFFF / 2, 2);
  const std::vector<Bytes> rest = unit.TakeDueReports(kT0 + Ms(100001));
  r = Decode(rest.back());
  // At the last point the scaled count must reach the total exactly, with no rounding left over.
  EXPECT_EQ(r.done, 0xFFFF);
  EXPECT_EQ(r.stepped, 0);
}

// ---- Firmware ----

Bytes Image(uint16_t pages, bool goodMagic = true) {
  Bytes image(pages * kPageSize);
  // The page number is added to the pattern so that pages differ even if the page size is a
  // multiple of 256, where i * 7 alone would repeat. Swapped or misplaced pages can then be
  // noticed.
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<uint8_t>(i * 7 + i / kPageSize);
  // The header goes in after the fill, which would otherwise overwrite it: six letters at the
  // start, then the page count at bytes 8 and 9, high byte first.
  std::memcpy(image.data(), goodMagic ? "VIZUZU" : "VIZUZX", 6);
  image[8] = static_cast<uint8_t>(pages >> 8);
  image[9] = static_cast<uint8_t>(pages & 0xFF);
  return image;
}

Bytes PageRequest(const Bytes& image, uint16_t index) {
  // The index is sent as given, but the data is taken modulo the image's page count. Index 3 of a
  // three-page image thus carries page 0's bytes instead of reading past the buffer.
  return BuildDlfw(index, image.data() + (index % (image.size() / kPageSize)) * kPageSize);
}

struct InstallCase {
  const char* name;
  std::vector<uint16_t> order;
  bool goodMagic;
  std::optional<Bytes> expected;  // compared image, if any
  uint16_t status;
  const char* reason;  // part of the mismatch text; "" when installed
};

TEST(UnitModelFirmware, InstallVerdicts) {
  const Bytes image = Image(3);
  Bytes otherImage = image;
  // One changed byte, in page 2 at offset 17; the mismatch text has to name exactly that place.
  otherImage[2 * kPageSize + 17] ^= 0xFF;
  // Sending the same page twice in a row counts as a retry, and page 0 again starts the download
  // over, so {0, 1, 0, 1, 2} installs. Skipping a page, as in {0, 2, 1}, spoils the download even
  // though all three arrive.
  const InstallCase cases[] = {
      {"in order", {0, 1, 2}, true, std::nullopt, kStatusOk, ""},
      {"retried page", {0, 1, 1, 2}, true, std::nullopt, kStatusOk, ""},
      {"restarted download", {0, 1, 0, 1, 2}, true, std::nullopt, kStatusOk, ""},
      {"matches the expected image", {0, 1, 2}, true, image, kStatusOk, ""},
      {"missing last page",
       {0, 1},
       true,
       std::nullopt,
       kStatusChecksum,
       "page 2 of 3 not received"},
      {"out of order",
       {0, 2, 1},
       true,
       std::nullopt,
       kStatusChecksum,
       "page 2 arrived after page 0"},
      {"not starting at 0", {1, 2}, true, std::nullopt, kStatusChecksum, "began with page 1"},
      {"page beyond the count",
       {0, 1, 2, 3},
       true,
       std::nullopt,
       kStatusChecksum,
       "beyond the page count"},
      {"bad header letters", {0, 1, 2}, false, std::nullopt, kStatusChecksum, "VIZUZU"},
      {"differs from the expected image",
       {0, 1, 2},
       true,
       otherImage,
       kStatusChecksum,
       "page 2 differs from the expected image at byte 17"},
      {"nothing sent", {}, true, std::nullopt, kStatusChecksum, "no firmware pages"},
  };
  for (const InstallCase& c : cases) {
    UnitModel unit(QuietConfig());
    // Without an expected image the contents are not compared, only the header and the order and
    // number of pages.
    if (c.expected) unit.SetExpectedImage(*c.expected);
    const Bytes sent = c.goodMagic ? image : Image(3, false);
    for (uint16_t index : c.order) {
      const Bytes p = PayloadOf(Ask(unit, PageRequest(sent, index)));
      ASSERT_EQ(p.size(), kPageAnswerPayloadSize) << c.name;
      // Every page is accepted on arrival, even in the rows that fail: the verdict comes only with
      // the install request.
      EXPECT_EQ(GetU16(p.data()), kStatusOk) << c.name;
      EXPECT_EQ(GetU16(p.data() + 4), index) << c.name << ": page index echoed";
    }
    const Bytes answer = Ask(unit, BuildInfw());
    EXPECT_EQ(StatusOf(answer), c.status) << c.name;
    EXPECT_EQ(PayloadOf(answer).size(), 2u) << c.name;

    const FirmwareReport& report = unit.Firmware();
    EXPECT_EQ(report.installRequests, 1) << c.name;
    EXPECT_EQ(report.installed, c.status == kStatusOk) << c.name;
    // A successful install must leave the text empty; a failed one has to contain the given part,
    // so the rest of the wording may change.
    if (*c.reason) {
      EXPECT_NE(report.mismatch.find(c.reason), std::string::npos)
          << c.name << ": " << report.mismatch;
    } else {
      EXPECT_EQ(report.mismatch, "") << c.name;
    }
  }
}

TEST(UnitModelFirmware, ReportKeepsArrivalOrderOfTheCurrentDownload) {
  const Bytes image = Image(3);
  UnitModel unit(QuietConfig());
  for (uint16_t index : {0, 1, 2}) Ask(unit, PageRequest(image, index));
  Ask(unit, BuildInfw());
  EXPECT_TRUE(unit.Firmware().installed);

  // After an install, the next page begins a new download.
  for (uint16_t index : {0, 0, 1}) Ask(unit, PageRequest(image, index));
  // The repeated page 0 is listed twice: arrivals records what came in, not the pages kept. The
  // install count and result of the earlier download are gone.
  EXPECT_EQ(unit.Firmware().arrivals, (std::vector<uint16_t>{0, 0, 1}));
  EXPECT_EQ(unit.Firmware().installRequests, 0);
  EXPECT_FALSE(unit.Firmware().installed);
}

TEST(UnitModelFirmware, MalformedPagesAreRefused) {
  UnitModel unit(QuietConfig());
  // Built by hand because BuildDlfw takes a whole page: index 4 follows the first four bytes, then
  // only 100 bytes of data. The refusal must still echo the index.
  Bytes shortPage;
  PutU32(shortPage, 0);
  PutU16(shortPage, 4);
  shortPage.resize(shortPage.size() + 100);
  Bytes p = PayloadOf(Ask(unit, BuildFrame("DLFW", shortPage)));
  EXPECT_EQ(GetU16(p.data()), kStatusOutOfRange);
  EXPECT_EQ(GetU16(p.data() + 4), 4);

  const Bytes page(kPageSize, 0xFF);
  // Indexes start at 0, so kMaxPages is the first one past the end. The page itself has full size,
  // leaving the index as the only reason to refuse.
  p = PayloadOf(Ask(unit, BuildDlfw(kMaxPages, page.data())));
  EXPECT_EQ(GetU16(p.data()), kStatusOutOfRange) << "index beyond the image capacity";
  EXPECT_EQ(unit.Firmware().errors.size(), 2u);
}

}  // namespace
}  // namespace deze::sim
