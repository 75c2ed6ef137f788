// deze-tango's rules without Tango: the state table, the state from its inputs, the
// DevFailed reasons, the value checks and the change-event thresholds.
#include "device_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace deze::tango {
namespace {

using S = DeviceState;
// A NaN compares false with everything, so a test for below the low end or above the high end
// would let it through. The tables expect it, like the infinities, to be refused as BadValue, not
// Range.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const Range kRange{1260.0, 1360.0};

// Checks the full product of 13 actions and 5 states, so a letter missing from a row is an
// expected refusal, not a gap. A new Action is not covered until it gets a row here.
TEST(StateRules, EachActionInTheStatesWhereItMakesSense) {
  // The states as letters: I(nit) F(off) N(on) M(oving) X (fault).
  struct Case {
    Action action;
    const char* allowed;
  };
  const Case cases[] = {
      {Action::On, "FN"},
      {Action::Off, "FNMX"},
      {Action::StartSweep, "N"},
      {Action::StopSweep, "NM"},
      {Action::Step, "N"},
      {Action::PowerReference, "FN"},
      {Action::Scan, "N"},
      {Action::Stop, "FNMX"},
      {Action::Init, "IFNMX"},
      {Action::WriteWavelength, "FN"},
      {Action::WriteSweepSetting, "FNMX"},
      {Action::ReadUnit, "FNMX"},
      {Action::ReadKept, "FNMX"},
  };
  const std::pair<char, S> states[] = {
      {'I', S::Init}, {'F', S::Off}, {'N', S::On}, {'M', S::Moving}, {'X', S::Fault}};
  for (const Case& c : cases) {
    for (const auto& [letter, state] : states) {
      const bool expected = std::string(c.allowed).find(letter) != std::string::npos;
      EXPECT_EQ(Allowed(c.action, state), expected)
          << "action " << static_cast<int>(c.action) << " in state " << letter;
    }
  }
}

TEST(StateRules, StateFromItsInputsStartingThenFaultThenMovingThenLaser) {
  struct Case {
    StateInputs in;
    DeviceState state;
  };
  // The inputs are positional. Each row clears what outranks the input under test: all true gives
  // Init, clearing the first gives Fault, and clearing the second too lets either of the last two
  // alone give Moving. With those clear the third decides: true is On, false or unknown is Off.
  const Case cases[] = {
      {{true, true, true, true, true}, S::Init},
      {{false, true, true, true, true}, S::Fault},
      {{false, false, true, true, false}, S::Moving},
      {{false, false, true, false, true}, S::Moving},
      {{false, false, true, false, false}, S::On},
      {{false, false, false, false, false}, S::Off},
      {{false, false, std::nullopt, false, false}, S::Off},
  };
  for (const Case& c : cases) EXPECT_EQ(StateOf(c.in), c.state);
}

TEST(ErrorReasons, EveryFailureKindHasItsReason) {
  using K = client::FailureKind;
  struct Case {
    K kind;
    const char* reason;
  };
  const Case cases[] = {
      {K::UnitError, "DEZE_UnitError"},   {K::Usage, "DEZE_BadValue"},
      {K::Link, "DEZE_LinkError"},        {K::NoAnswer, "DEZE_NoAnswer"},
      {K::Framing, "DEZE_LinkError"},     {K::BadFirmware, "DEZE_BadValue"},
      {K::Interrupted, "DEZE_LinkError"},
  };
  for (const Case& c : cases) {
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(ReasonName(ReasonOf(c.kind)), c.reason) << static_cast<int>(c.kind);
    const Problem p = ProblemOf(client::Failure(c.kind, "why"));
    EXPECT_STREQ(ReasonName(p.reason), c.reason);
    EXPECT_EQ(p.text, "why");
  }
  // None of the failure kinds above maps to Range, which comes from the value checks, so its name
  // is tested apart.
  EXPECT_STREQ(ReasonName(Reason::Range), "DEZE_Range");
}

TEST(ValueChecks, Wavelength) {
  struct Case {
    double nm;
    std::optional<Reason> refused;
    int32_t pm;
  };
  // The range applies to the rounded picometre: 1360.0004 nm becomes 1360000 pm and passes, while
  // 1360.0005 nm becomes 1360001 pm and is refused. 1e12 nm has to be refused before any
  // conversion to int32_t, because converting a double that does not fit is undefined.
  const Case cases[] = {
      {1310.1235, std::nullopt, 1310124},  // the nearest picometre, half away from zero
      {1260.0, std::nullopt, 1260000},
      {1360.0004, std::nullopt, 1360000},  // its picometre is the range's end
      {1360.0005, Reason::Range, 0},
      {1259.999, Reason::Range, 0},
      {1e12, Reason::Range, 0},  // beyond the frame's 32-bit field
      {kNaN, Reason::BadValue, 0},
      {kInf, Reason::BadValue, 0},
      {-kInf, Reason::BadValue, 0},
  };
  for (const Case& c : cases) {
    int32_t pm = 0;
    const auto p = CheckWavelength(c.nm, kRange, &pm);
    // An ASSERT, because the branch below dereferences c.refused whenever p is set. The pm of a
    // refused row is a filler and is not compared.
    ASSERT_EQ(p.has_value(), c.refused.has_value()) << c.nm;
    if (p) {
      EXPECT_EQ(p->reason, *c.refused) << c.nm;
    } else {
      EXPECT_EQ(pm, c.pm);
    }
  }
  int32_t pm = 0;
  const auto p = CheckWavelength(1400.0, kRange, &pm);
  ASSERT_TRUE(p);
  EXPECT_NE(p->text.find("1260.000 to 1360.000 nm"), std::string::npos) << p->text;
}

TEST(ValueChecks, StepFitsSixteenBits) {
  EXPECT_FALSE(CheckStepPm(0));
  EXPECT_FALSE(CheckStepPm(65535));
  // The argument must arrive wider than the 16-bit field: cut to 16 bits, -1 would become 65535
  // and 65536 would become 0, both accepted above.
  for (long long pm : {-1LL, 65536LL}) {
    const auto p = CheckStepPm(pm);
    ASSERT_TRUE(p) << pm;
    EXPECT_EQ(p->reason, Reason::Range);
  }
}

TEST(ValueChecks, SweepStartRefusesWhatTheUnitWouldRefuse) {
  // Two valid baselines over a 4 nm span. The continuous one passes with step and dwell at 0, so
  // those limits bind stepped sweeps only.
  const SweepSettings stepped{true, 1300.0, 1304.0, std::nullopt, 1.0, 50, 2};
  const SweepSettings continuous{false, 1300.0, 1304.0, 100.0, 0.0, 0, 2};
  struct Case {
    const char* name;
    SweepSettings s;
    std::optional<Reason> refused;
  };
  // Takes the settings by value, so each case differs from an untouched baseline in one field.
  auto with = [](SweepSettings s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"stepped", stepped, std::nullopt},
      {"continuous", continuous, std::nullopt},
      {"0 cycles", with(continuous, [](auto& s) { s.cycles = 0; }), Reason::Range},
      {"0 dwell", with(stepped, [](auto& s) { s.dwellMs = 0; }), Reason::Range},
      {"start equal to stop", with(continuous, [](auto& s) { s.stopNm = 1300.0; }),
       Reason::BadValue},
      {"step beyond the span", with(stepped, [](auto& s) { s.stepNm = 4.001; }), Reason::BadValue},
      {"step of the whole span", with(stepped, [](auto& s) { s.stepNm = 4.0; }), std::nullopt},
  };
  for (const Case& c : cases) {
    SweepSetup f;
    const auto p = CheckSweepStart(c.s, &f);
    ASSERT_EQ(p.has_value(), c.refused.has_value()) << c.name << (p ? ": " + p->text : "");
    if (p) {
      EXPECT_EQ(p->reason, *c.refused) << c.name;
      // What the frame alone carries is still written without complaint.
      EXPECT_FALSE(CheckSweep(c.s, &f)) << c.name;
    } else {
      EXPECT_EQ(f.startPm, 1300000) << c.name;
    }
  }
}

TEST(ValueChecks, ScanArguments) {
  struct Case {
    std::vector<double> args;
    std::optional<Reason> refused;
    const char* says;  // a part of the text, for refusals
  };
  // The order is start, stop, step, then settle and averages, given both or not at all: 3 or 5
  // values. Stop may lie below start, and the last two must be whole numbers. Only a finite
  // wavelength outside kRange gives Range; every other refusal is BadValue. The step of 0.000099
  // nm would cut its 99 nm span into a million steps.
  const Case cases[] = {
      {{1300, 1310, 1}, std::nullopt, ""},
      {{1310, 1300, 0.5, 20, 3}, std::nullopt, ""},
      {{}, Reason::BadValue, "not 0 values"},
      {{1300, 1310}, Reason::BadValue, "not 2 values"},
      {{1300, 1310, 1, 5}, Reason::BadValue, "not 4 values"},
      {{1300, 1310, 1, 5, 1, 1}, Reason::BadValue, "not 6 values"},
      {{kNaN, 1310, 1}, Reason::BadValue, "start_nm"},
      {{1300, kInf, 1}, Reason::BadValue, "stop_nm"},
      {{1300, 1310, 1, 5, kNaN}, Reason::BadValue, "averages"},
      {{1300, 1310, 1, 2.5, 1}, Reason::BadValue, "settle_ms"},
      {{1300, 1310, 1, 5, 1.5}, Reason::BadValue, "averages"},
      {{1300, 1310, 0}, Reason::BadValue, ""},
      {{1300, 1310, 0.0001}, Reason::BadValue, "1 pm"},
      {{1300, 1310, 1, -1, 1}, Reason::BadValue, ""},
      {{1300, 1310, 1, 0, 0}, Reason::BadValue, ""},
      {{1261, 1360, 1e-6 * 99}, Reason::BadValue, ""},
      {{1250, 1310, 1}, Reason::Range, "1250.000 nm is outside"},
      {{1300, 1361, 1}, Reason::Range, "1361.000 nm is outside"},
  };
  for (const Case& c : cases) {
    ScanSettings s;
    const auto p = CheckScanArgs(c.args, kRange, &s);
    ASSERT_EQ(p.has_value(), c.refused.has_value()) << c.args.size() << " " << c.says;
    if (p) {
      EXPECT_EQ(p->reason, *c.refused) << p->text;
      EXPECT_NE(p->text.find(c.says), std::string::npos) << p->text;
    }
  }
  // Five different values, so two arguments stored in each other's field would show.
  ScanSettings s;
  ASSERT_FALSE(CheckScanArgs({1310, 1300, 0.5, 20, 3}, kRange, &s));
  EXPECT_EQ(s.startNm, 1310);
  EXPECT_EQ(s.stopNm, 1300);
  EXPECT_EQ(s.stepNm, 0.5);
  EXPECT_EQ(s.settleMs, 20);
  EXPECT_EQ(s.averages, 3);
}

TEST(ChangeEvents, PowerByItsAbsoluteChangeWavelengthByThePicometre) {
  // With no earlier value, any reading counts as a change.
  EXPECT_TRUE(PowerChanged(std::nullopt, 6.0));
  EXPECT_FALSE(PowerChanged(6.0, 6.049));
  // The 0.05 threshold is inclusive. In doubles 6.05 - 6.0 comes out just under 0.05, as does 6.0
  // - 5.95, so a bare >= 0.05 comparison would fail this line and the next.
  EXPECT_TRUE(PowerChanged(6.0, 6.05));
  EXPECT_TRUE(PowerChanged(6.0, 5.95));
  EXPECT_FALSE(PowerChanged(-3.2, -3.2));
  EXPECT_TRUE(WavelengthChanged(std::nullopt, 1310.0));
  // Both values round to 1310000 pm, so nothing changed; 1310.001 below is 1310001 pm.
  EXPECT_FALSE(WavelengthChanged(1310.0, 1310.0004));
  EXPECT_TRUE(WavelengthChanged(1310.0, 1310.001));
}

}  // namespace
}  // namespace deze::tango
