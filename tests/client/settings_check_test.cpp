// What a sweep's set-up can carry: each refusal as a value (which setting, which kind), the
// words a front-end shows for it, and the set-up of settings that pass.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "client/request_checks.h"
#include "ops/scan_limits.h"

namespace deze::test {
namespace {

using K = SweepRefusal::Kind;

// The base for the continuous cases: a span of 30 nm at a speed from the table, with the remaining
// settings at their defaults. It passes every check as it stands, so a refusal comes from the one
// change made to it.
SweepSettings Continuous() {
  SweepSettings s;
  s.startNm = 1270;
  s.stopNm = 1300;
  s.speed = 100;
  return s;
}
// The base for the stepped cases: the same 30 nm in steps of 1 nm. It sets no speed, which only a
// continuous sweep has to have.
SweepSettings Stepped() {
  SweepSettings s;
  s.stepped = true;
  s.startNm = 1270;
  s.stopNm = 1300;
  s.stepNm = 1;
  s.dwellMs = 40;
  return s;
}

// The settings with one change.
template <typename Change>
SweepSettings With(SweepSettings s, Change change) {
  // The settings come in by value, so each row changes its own copy.
  change(s);
  return s;
}

TEST(SweepSettingsCheck, EachRefusalNamesItsSettingKindAndWords) {
  struct Case {
    const char* name;
    SweepSettings settings;
    K kind;
    SweepSetting setting;
    const char* said;  // SweepSetupFor's refusal, as dezectl says it (its range is the unit's)
  };
  // The fields are signed 32-bit picometres, up to 2147483647. A start of 3e6 nm is 3e9 pm and too
  // large, a step of -3e6 nm too small. The words for cycles and dwell give the unit's range from
  // 1, while this check itself lets 0 cycles through, as the field edges case further down shows.
  const Case cases[] = {
      {"start beyond the field", With(Continuous(), [](auto& s) { s.startNm = 3e6; }),
       K::BeyondField, SweepSetting::Start,
       "sweep start and stop must fit the unit's 32-bit picometre fields"},
      {"stop not a number", With(Continuous(), [](auto& s) { s.stopNm = NAN; }), K::BeyondField,
       SweepSetting::Stop, "sweep start and stop must fit the unit's 32-bit picometre fields"},
      {"step beyond the field", With(Stepped(), [](auto& s) { s.stepNm = -3e6; }), K::BeyondField,
       SweepSetting::Step, "--step must fit the unit's 32-bit picometre field"},
      {"cycles below 0", With(Continuous(), [](auto& s) { s.cycles = -1; }), K::OutOfRange,
       SweepSetting::Cycles, "--cycles must be 1 to 65535"},
      {"cycles beyond 16 bits", With(Stepped(), [](auto& s) { s.cycles = 65536; }), K::OutOfRange,
       SweepSetting::Cycles, "--cycles must be 1 to 65535"},
      {"dwell beyond 16 bits", With(Stepped(), [](auto& s) { s.dwellMs = 70000; }), K::OutOfRange,
       SweepSetting::Dwell, "--dwell must be 1 to 65535 ms"},
      {"no speed", With(Continuous(), [](auto& s) { s.speed.reset(); }), K::NoSpeed,
       SweepSetting::Speed, "a continuous sweep needs --speed"},
      {"speed not in the table", With(Continuous(), [](auto& s) { s.speed = 110; }), K::NotASpeed,
       SweepSetting::Speed,
       "--speed must be one of 400, 300, 200, 160, 150, 120, 100, 80, 60, 50 nm/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = CheckSweepSettings(c.settings);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->setting, c.setting);
    client::SweepOptions o;
    // Assigning through the base type replaces the sweep settings alone and leaves the other
    // options at their defaults.
    static_cast<SweepSettings&>(o) = c.settings;
    SweepSetup unused;
    // The same settings go through the call that front-ends use, to pin the words as well as the
    // kind.
    const auto said = client::SweepSetupFor(o, &unused);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(said->Say(), c.said);
  }
}

// What the frame carries but the unit would not run: refused by the check that dezectl, the
// Python module and deze-scpi share, before anything is sent.
TEST(SweepRunCheck, RefusesWhatTheUnitWouldNotRun) {
  struct Case {
    const char* name;
    SweepSettings settings;
    K kind;  // when refused
    SweepSetting setting;
    const char* said;  // null: the sweep may start
  };
  // Spans and steps are judged after rounding to picometres. Adding 0.0004 nm to the start is 0.4
  // pm and rounds away, leaving no span; the same value as a step becomes 0. A step of 30.001 nm
  // is 30001 pm against a span of 30000 and is refused, while exactly 30 nm passes. In rows
  // without words the kind and the setting are fillers.
  const Case cases[] = {
      {"no cycles", With(Continuous(), [](auto& s) { s.cycles = 0; }), K::UnitRange,
       SweepSetting::Cycles, "--cycles must be 1 to 65535"},
      {"cycles below 0", With(Stepped(), [](auto& s) { s.cycles = -1; }), K::UnitRange,
       SweepSetting::Cycles, "--cycles must be 1 to 65535"},
      {"no dwell", With(Stepped(), [](auto& s) { s.dwellMs = 0; }), K::UnitRange,
       SweepSetting::Dwell, "--dwell must be 1 to 65535 ms"},
      {"dwell beyond 16 bits", With(Stepped(), [](auto& s) { s.dwellMs = 65536; }), K::UnitRange,
       SweepSetting::Dwell, "--dwell must be 1 to 65535 ms"},
      {"start and stop the same picometre",
       With(Continuous(), [](auto& s) { s.stopNm = s.startNm + 0.0004; }), K::NoSpan,
       SweepSetting::Stop, "sweep start and stop must differ"},
      {"a step of 0 once rounded", With(Stepped(), [](auto& s) { s.stepNm = 0.0004; }),
       K::UnitRange, SweepSetting::Step, "--step must be at least 1 pm"},
      {"a step beyond the span", With(Stepped(), [](auto& s) { s.stepNm = 30.001; }),
       K::StepOverSpan, SweepSetting::Step, "--step must not exceed the sweep's span, 30.000 nm"},
      {"a step of the whole span", With(Stepped(), [](auto& s) { s.stepNm = 30; }), K::NoSpan,
       SweepSetting::Step, nullptr},
      {"a downward span", With(Stepped(), [](auto& s) { std::swap(s.startNm, s.stopNm); }),
       K::NoSpan, SweepSetting::Step, nullptr},  // the unit's call
      // A continuous sweep carries no step or dwell of its own.
      {"continuous, step and dwell unused",
       With(Continuous(),
            [](auto& s) {
              // Both values would be refused in a stepped sweep: 500 nm is far beyond the 30 nm
              // span, and a dwell of 0 is below the range.
              s.stepNm = 500;
              s.dwellMs = 0;
            }),
       K::NoSpan, SweepSetting::Step, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = client::CheckSweepRun(c.settings, nullptr);
    client::SweepOptions o;
    static_cast<SweepSettings&>(o) = c.settings;
    SweepSetup unused;
    const auto said = client::SweepSetupFor(o, &unused);
    // A row without words has to pass both calls. It leaves the loop here, since there is no
    // refusal to look into below.
    if (!c.said) {
      EXPECT_FALSE(r.has_value());
      EXPECT_FALSE(said.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->setting, c.setting);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(said->Say(), c.said);
  }
}

// These settings go through the check that asks only whether the frame can carry them. Two of the
// set-ups it gives, one with equal start and stop and one with 0 cycles, would not get past the
// stricter check for running a sweep.
TEST(SweepSettingsCheck, SettingsThatPassGiveTheSetUpOfTheirMode) {
  struct Case {
    const char* name;
    SweepSettings settings;
    SweepSetup setup;
  };
  // Nanometres become whole picometres: 1270 nm is 1270000 pm. A step of 0.0005 nm is half a
  // picometre and rounds up to 1, while a start of 1300.0004 nm is 1300000.4 pm and rounds down to
  // 1300000, the same as the stop.
  const Case cases[] = {
      // A continuous set-up carries the window's default step and dwell.
      {"continuous", Continuous(), {SweepMode::Continuous, 1270000, 1300000, 5000, 1, 100, 200}},
      // A stepped one carries the first speed of the table.
      {"stepped", Stepped(), {SweepMode::Stepped, 1270000, 1300000, 1000, 1, 400, 40}},
      {"nearest picometre",
       With(Stepped(),
            [](auto& s) {
              s.stepNm = 0.0005;
              s.startNm = 1300.0004;
            }),
       {SweepMode::Stepped, 1300000, 1300000, 1, 1, 400, 40}},
      {"field edges",
       With(Stepped(),
            [](auto& s) {
              s.cycles = 0;
              s.dwellMs = 65535;
            }),
       {SweepMode::Stepped, 1270000, 1300000, 1000, 0, 400, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepSetup f;
    ASSERT_FALSE(CheckSweepSettings(c.settings, &f).has_value());
    // The fields are compared one by one so that a failure names the one that differs.
    EXPECT_EQ(f.mode, c.setup.mode);
    EXPECT_EQ(f.startPm, c.setup.startPm);
    EXPECT_EQ(f.stopPm, c.setup.stopPm);
    EXPECT_EQ(f.stepPm, c.setup.stepPm);
    EXPECT_EQ(f.cycles, c.setup.cycles);
    EXPECT_EQ(f.speedNmPerS, c.setup.speedNmPerS);
    EXPECT_EQ(f.dwellMs, c.setup.dwellMs);
  }
}

}  // namespace
}  // namespace deze::test
