// The main window's rules without Qt: the enabling table over the fields, and each answer's
// row (the fields after it, and what the window shows).
#include "window_logic/window_logic.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ops/request_boxes.h"
#include "ops/sweep.h"
#include "res/resource.h"
#include "wire/answer_decoder.h"

namespace deze::ui {
namespace {

using namespace deze::res;

// ---------------------------------------------------------------------------------------
// Enabling table

const std::set<int> kRadios = {IDC_MODE_MANUAL, IDC_MODE_CONTINUOUS, IDC_MODE_STEPPED};
// Controls for setting and reading a single wavelength. They are expected in manual mode and also
// when the mode is neither of the two sweep modes.
const std::set<int> kManual = {IDC_READ_WL,   IDC_SET_WL,    IDC_WL_DOWN,   IDC_WL_UP,
                               IDC_TARGET_WL, IDC_READ_INFO, IDC_WL_STEP_PM};
const std::set<int> kSweepSettings = {IDC_SWEEP_START, IDC_SWEEP_STOP, IDC_SWEEP_CYCLES};
// The one group that stays enabled while a continuous or stepped sweep runs. It holds both
// buttons, so the start button is not greyed during the sweep it began.
const std::set<int> kSweepButtons = {IDC_START_SWEEP, IDC_STOP_SWEEP};
// The speed list belongs to continuous mode and the group below to stepped mode. These two groups
// are what tells the idle columns of the sweep modes apart.
const std::set<int> kSpeed = {IDC_SPEED_LIST};
const std::set<int> kStepped = {IDC_DWELL, IDC_SWEEP_STEP};

std::set<int> Union(std::initializer_list<std::set<int>> groups) {
  std::set<int> all;
  for (const auto& g : groups) all.insert(g.begin(), g.end());
  return all;
}

// Each case sets the three fields that select a column of the table and names the controls that
// must come out enabled. With the laser off nothing is enabled, whatever the mode or sweep flag
// says.
TEST(WindowEnablingTest, ControlsEnabledByLaserModeAndSweep) {
  struct Case {
    const char* name;
    int laserOn;
    int sweeping;
    int32_t mode;
    std::set<int> enabled;
  };
  // Mode 0 is manual, 1 continuous, 2 stepped and -1 no radio checked. With the sweep flag set,
  // mode 7 loses the radios while mode 0 keeps them, so an unknown mode is not simply treated as
  // manual.
  const Case cases[] = {
      {"laser off, manual", 0, 0, 0, {}},
      {"laser off, continuous", 0, 0, 1, {}},
      {"laser off, stepped sweep running", 0, 1, 2, {}},
      {"manual", 1, 0, 0, Union({kRadios, kManual})},
      // The radios lock only while a sweep of a sweep mode runs.
      {"manual, sweep flag set", 1, 1, 0, Union({kRadios, kManual})},
      {"continuous idle", 1, 0, 1, Union({kRadios, kSweepSettings, kSweepButtons, kSpeed})},
      {"stepped idle", 1, 0, 2, Union({kRadios, kSweepSettings, kSweepButtons, kStepped})},
      {"continuous running", 1, 1, 1, kSweepButtons},
      {"stepped running", 1, 1, 2, kSweepButtons},
      // No radio checked, or a mode from nowhere, takes the manual column.
      {"no radio checked", 1, 0, -1, Union({kRadios, kManual})},
      {"unknown mode idle", 1, 0, 7, Union({kRadios, kManual})},
      {"unknown mode, sweep flag set", 1, 1, 7, kManual},
  };
  // Listing the governed ids apart from the enabled ones catches a control dropped from the table
  // even in a case that expects it disabled, such as the laser-off ones with their empty enabled
  // set.
  const std::set<int> governed =
      Union({kRadios, kManual, kSweepSettings, kSweepButtons, kSpeed, kStepped});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowState s;
    s.m_laserOn = c.laserOn;
    s.m_sweeping = c.sweeping;
    s.m_mode = c.mode;
    std::set<int> ids;
    std::set<int> enabled;
    for (const ControlEnabling& e : EnabledControls(s)) {
      // The insertion reports false when the id is already present, so two entries for one control
      // fail here instead of merging silently in the set.
      EXPECT_TRUE(ids.insert(e.id).second) << "control " << e.id << " listed twice";
      if (e.enabled) enabled.insert(e.id);
    }
    EXPECT_EQ(ids, governed);
    EXPECT_EQ(enabled, c.enabled);
  }
}

// ---------------------------------------------------------------------------------------
// Answer rows

DecodedAnswer Answer(AnswerKind kind, const char* code) {
  DecodedAnswer a;
  a.kind = kind;
  a.code = code;
  return a;
}

// Every effect of a row as text, one per line, so that a row's whole result is compared at
// once and a failure names what differs.
std::string Describe(const AnswerEffects& e) {
  // Numbers are streamed with the default six significant digits, so 1550.1237 and 1550.12 print
  // alike. The text serves to name a difference; finer differences in the fields are left to the
  // full state comparison in RunRows.
  const WindowState& f = e.state;
  std::ostringstream o;
  o << "laserOn=" << f.m_laserOn << " sweeping=" << f.m_sweeping << " mode=" << f.m_mode
    << "\ncurrentWl=" << f.m_currentWlNm << " target=" << f.m_targetWlNm
    << " range=" << f.m_wlFromNm << ".." << f.m_wlToNm << " power=" << f.m_powerDbm << "\nwlText='"
    << f.m_wlReadText << "' status='" << f.m_sweepStatusText << "'";
  o << "\nquestion=" << e.askFirmwareQuestion;
  // The optional itself is tested, not its text, so a box with an empty text still prints a line
  // and differs from no box at all. Of a box just the text is printed; its icon and buttons play
  // no part in the comparison.
  if (e.statusBox) o << "\nstatusBox='" << e.statusBox->text << "'";
  if (e.box) o << "\nbox='" << e.box->text << "'";
  // Captions and info lines are printed in the order the row lists them, which makes that order
  // part of the expected result.
  for (const CaptionChange& c : e.captions) o << "\ncaption " << c.id << "='" << c.text << "'";
  o << "\nclear=" << e.clearInfoList;
  for (const std::string& l : e.infoLines) o << "\nline '" << l << "'";
  // A percentage of 0 prints a line and an absent one does not. That separates a bar set back to
  // empty from a bar left alone.
  if (e.progressPercent) o << "\nprogress=" << *e.progressPercent;
  o << "\nwrite=" << e.writeControls << " rangeBanner=" << e.updateRangeBanner
    << " refresh=" << e.refreshControls << " finish=" << e.finish;
  return o.str();
}

// One answer together with the fields it meets and the effects it must have. A null before leaves
// the fields at the start values from RunRows, while expect is called without a check and must
// hold a function.
struct RowCase {
  const char* name;
  std::function<void(WindowState&)> before;  // the fields when the answer arrives
  DecodedAnswer answer;
  AnswerContext ctx;
  std::function<void(AnswerEffects&)> expect;  // applied to "the fields as before, no effect"
};

// Applies each answer to its starting fields and compares the result with an expectation built
// from the same fields. A case therefore writes down just what changes, and an unlisted change
// fails.
void RunRows(const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowState s;
    // Both texts start out non-empty, so a row that clears or rewrites one without being expected
    // to shows up as a difference.
    s.m_wlReadText = "1500.000";
    s.m_sweepStatusText = "unchanged";
    if (c.before) c.before(s);
    AnswerEffects want;
    // Copied after the before step has run, so that its changes count as the starting point and
    // not as effects of the answer.
    want.state = s;
    c.expect(want);
    const AnswerEffects got = ApplyAnswer(s, c.answer, c.ctx);
    EXPECT_EQ(Describe(got), Describe(want));
    // The fields in full, those Describe leaves out included.
    EXPECT_TRUE(got.state == want.state);
  }
}

// An answer that only reports: a box or nothing, no field changed, no finish.
auto OnlyReports(const char* box, const char* statusBox = nullptr, bool question = false) {
  // The lambda keeps the pointers, not copies of the texts, so callers must pass strings that
  // outlive the run, such as literals and constants.
  return [=](AnswerEffects& e) {
    if (box) e.box = BoxRequest{box, "", BoxIcon::Exclamation, BoxButtons::Ok};
    if (statusBox) e.statusBox = BoxRequest{statusBox, "", BoxIcon::Exclamation, BoxButtons::Ok};
    e.askFirmwareQuestion = question;
    // The rows for successful answers leave this flag at its default, so an error row has to clear
    // it in so many words.
    e.finish = false;
  };
}

// Status errors use statusBox and checksum or length errors use box. A damaged DLFW answer still
// raises the checksum box during a download, while a damaged or truncated INFW answer stays silent
// with or without one.
TEST(WindowAnswerRowsTest, ErrorsReportWithoutTouchingTheFields) {
  DecodedAnswer status = Answer(AnswerKind::StatusError, "LSPW");
  status.statusText = "DEZE is not ready !";
  // Its statusText stays empty. The row still expects a status box, one with an empty text.
  DecodedAnswer emptyStatus = Answer(AnswerKind::StatusError, "GTWL");
  // The first value says that a download runs and the second is its page count, the 12 that
  // appears in "DL FW Page No.[5] of 12".
  const AnswerContext downloading{true, 12};
  RunRows({
      {"status error", nullptr, status, {}, OnlyReports(nullptr, "DEZE is not ready !")},
      {"status error without text", nullptr, emptyStatus, {}, OnlyReports(nullptr, "")},
      // During a download the question replaces the box; the download's own answers are
      // asked about by its worker.
      {"status error, download runs", nullptr, status, downloading,
       OnlyReports(nullptr, nullptr, true)},
      {"DLFW status error, download runs", nullptr, Answer(AnswerKind::StatusError, "DLFW"),
       downloading, OnlyReports(nullptr)},
      {"INFW status error, download runs", nullptr, Answer(AnswerKind::StatusError, "INFW"),
       downloading, OnlyReports(nullptr)},
      {"checksum error",
       nullptr,
       Answer(AnswerKind::ChecksumError, "GTWL"),
       {},
       OnlyReports(kBoxChecksumError)},
      {"truncated answer",
       nullptr,
       Answer(AnswerKind::Truncated, "STAT"),
       {},
       OnlyReports(kBoxChecksumError)},
      {"checksum error, download runs", nullptr, Answer(AnswerKind::ChecksumError, "DLFW"),
       downloading, OnlyReports(kBoxChecksumError)},
      {"corrupt INFW", nullptr, Answer(AnswerKind::ChecksumError, "INFW"), downloading,
       OnlyReports(nullptr)},
      {"truncated INFW", nullptr, Answer(AnswerKind::Truncated, "INFW"), {}, OnlyReports(nullptr)},
  });
}

TEST(WindowAnswerRowsTest, ReadingsLaserAndInformationRows) {
  // Runs the answers other than sweep answers that carry a reading, a laser change or a line for
  // the info list. Rows that alter fields shown in edit controls ask for writeControls, and rows
  // that alter the laser state ask for refreshControls.
  DecodedAnswer wl = Answer(AnswerKind::Wavelength, "GTWL");
  wl.wavelengthNm = 1550.1237;
  DecodedAnswer power = Answer(AnswerKind::Power, "LSPW");
  power.powerDbm = -3.5f;
  DecodedAnswer on = Answer(AnswerKind::LaserOn, "LSON");
  on.rangeFromNm = 1260.0;
  on.rangeToNm = 1360.0;
  on.wavelengthNm = 1310.5;
  DecodedAnswer identity = Answer(AnswerKind::Identity, "SNFV");
  // The first line holds a real escape byte, 0x1B, and the second a Latin-1 byte, 0xE9, to
  // exercise both sides of the escaping rule.
  identity.lines = {"DEZE PN: A\x1b[2J", "DEZE SN: caf\xe9", "Laser is OFF"};
  DecodedAnswer state = Answer(AnswerKind::State, "STAT");
  state.wavelengthNm = 1300.25;
  state.powerDbm = 1.5f;
  state.lines = {"Laser is ON", "Laser WL = 1300.250 (nm)", "Laser Power = 1.500 (dBm)"};
  DecodedAnswer page = Answer(AnswerKind::FwPage, "DLFW");
  // Page indexes count from zero, so index 4 is displayed as page 5.
  page.pageIndex = 4;

  const auto sweepingOn = [](WindowState& s) {
    s.m_laserOn = 1;
    s.m_sweeping = 1;
    s.m_mode = 1;
  };
  RunRows({
      {"wavelength",
       nullptr,
       wl,
       {},
       [](AnswerEffects& e) {
         e.state.m_currentWlNm = 1550.1237;
         // The number keeps its full precision while the text is rounded to three decimals:
         // 1550.1237 is shown as 1550.124. Truncation would give 1550.123.
         e.state.m_wlReadText = "1550.124";
         e.writeControls = true;
       }},
      {"power", nullptr, power, {}, [](AnswerEffects& e) { e.state.m_powerDbm = -3.5f; }},
      {"laser on",
       nullptr,
       on,
       {},
       [](AnswerEffects& e) {
         e.state.m_laserOn = 1;
         e.state.m_wlFromNm = 1260.0;
         e.state.m_wlToNm = 1360.0;
         e.state.m_currentWlNm = 1310.5;
         // Switching the laser on moves the target to the wavelength the unit reports, so the
         // target does not keep a value from before.
         e.state.m_targetWlNm = 1310.5;
         e.state.m_wlReadText = "1310.500";
         e.captions = {{IDC_LASER_ON, kCaptionLaserOn}};
         e.writeControls = true;
         e.updateRangeBanner = true;
         e.refreshControls = true;
       }},
      // Laser off ends a running sweep too; the status label is set without a data exchange.
      {"laser off while sweeping",
       sweepingOn,
       Answer(AnswerKind::LaserOff, "LSOF"),
       {},
       [](AnswerEffects& e) {
         e.state.m_laserOn = 0;
         // Clearing the flag here matters for the refresh below, because a set flag in a sweep
         // mode locks the radios and settings once the laser is on again.
         e.state.m_sweeping = 0;
         e.state.m_sweepStatusText = kNoSweepText;
         e.captions = {{IDC_LASER_ON, kCaptionSetLaserOn},
                       {IDC_START_SWEEP, kCaptionStartSweep},
                       {IDC_SWEEP_STATUS, kNoSweepText}};
         e.refreshControls = true;
       }},
      {"laser off when off",
       nullptr,
       Answer(AnswerKind::LaserOff, "LSOF"),
       {},
       [](AnswerEffects& e) {
         // The same captions and refresh are expected although nothing was running, so the row
         // must not depend on the previous laser or sweep state.
         e.state.m_sweepStatusText = kNoSweepText;
         e.captions = {{IDC_LASER_ON, kCaptionSetLaserOn},
                       {IDC_START_SWEEP, kCaptionStartSweep},
                       {IDC_SWEEP_STATUS, kNoSweepText}};
         e.refreshControls = true;
       }},
      // The unit's identity text is shown with its control bytes escaped, Latin-1 kept.
      {"identity",
       nullptr,
       identity,
       {},
       [](AnswerEffects& e) {
         e.clearInfoList = true;
         // The escape byte turns into the four characters \x1b, written here with a doubled
         // backslash, and 0xE9 passes through unchanged.
         e.infoLines = {"DEZE PN: A\\x1b[2J", "DEZE SN: caf\xe9", "Laser is OFF"};
       }},
      {"state",
       nullptr,
       state,
       {},
       [&state](AnswerEffects& e) {
         // Unlike the wavelength row, this one updates the number but neither the reading text nor
         // the controls. The values reach the user through the info lines instead.
         e.state.m_currentWlNm = 1300.25;
         e.state.m_powerDbm = 1.5f;
         e.clearInfoList = true;
         e.infoLines = state.lines;
       }},
      {"power reference done",
       nullptr,
       Answer(AnswerKind::PowerRefDone, "SREF"),
       {},
       [](AnswerEffects& e) { e.infoLines = {kPowerRefDone}; }},
      {"firmware page",
       nullptr,
       page,
       {true, 12},
       [](AnswerEffects& e) { e.infoLines = {"DL FW Page No.[5] of 12"}; }},
      {"firmware installed",
       nullptr,
       Answer(AnswerKind::FwInstalled, "INFW"),
       {true, 12},
       [](AnswerEffects& e) { e.infoLines = {"FW is Installed sucessfully !"}; }},
      {"channel",
       nullptr,
       Answer(AnswerKind::Channel, "GOCH"),
       {},
       [](AnswerEffects& e) { e.writeControls = true; }},
      {"unknown code", sweepingOn, Answer(AnswerKind::Unknown, "ABCD"), {}, [](AnswerEffects&) {}},
  });
}

// Builds a sweep report. The activity arguments come in the order stepped, continuous, and
// swapping them would reverse the end rule tested below.
DecodedAnswer Report(uint8_t stepped, uint8_t continuous, uint16_t done, uint16_t total) {
  DecodedAnswer a = Answer(AnswerKind::SweepReport, "SWDN");
  a.steppedActivity = stepped;
  a.continuousActivity = continuous;
  a.done = done;
  a.total = total;
  return a;
}

TEST(WindowAnswerRowsTest, SweepStartStopAndReportEndRules) {
  // Returns a setup step for a running sweep in the given mode. The status text is set to the
  // running text so that a row which must reset it is seen to do so.
  const auto mode = [](int32_t m) {
    return [m](WindowState& s) {
      s.m_laserOn = 1;
      s.m_sweeping = 1;
      s.m_mode = m;
      s.m_sweepStatusText = kSweepRunningText;
    };
  };
  // Effects of a report that ends the sweep. The bar goes back to 0 even when the report says 10
  // of 10, so the end rule takes precedence over the percentage.
  const auto ends = [](AnswerEffects& e) {
    e.state.m_sweeping = 0;
    e.state.m_sweepStatusText = kNoSweepText;
    e.captions = {{IDC_START_SWEEP, kCaptionStartSweep}};
    e.progressPercent = 0;
    e.writeControls = true;
    e.refreshControls = true;
  };
  // Effects of a report that leaves the sweep running. The percentage is cut down, not rounded: 3
  // of 8 is 37.5 and gives 37, and 1 of 3 gives 33. Caption, status text and enabling stay as they
  // were.
  const auto runsAt = [](int percent) {
    return [percent](AnswerEffects& e) {
      e.state.m_sweeping = 1;
      e.progressPercent = percent;
      e.writeControls = true;
    };
  };
  RunRows({
      {"sweep started",
       mode(1),
       Answer(AnswerKind::SweepStarted, "SWST"),
       {},
       [](AnswerEffects& e) {
         e.state.m_sweeping = 1;
         e.state.m_sweepStatusText = kSweepRunningText;
         e.captions = {{IDC_START_SWEEP, kCaptionSweepOn}};
         e.writeControls = true;
         e.refreshControls = true;
       }},
      // The caption stays until the next tick: no caption change here.
      {"sweep stopped",
       mode(2),
       Answer(AnswerKind::SweepStopped, "SWSP"),
       {},
       [](AnswerEffects& e) {
         // No progress value is expected here, so stopping leaves the bar where it was, in
         // contrast to a report that ends the sweep.
         e.state.m_sweeping = 0;
         e.state.m_sweepStatusText = kNoSweepText;
         e.writeControls = true;
         e.refreshControls = true;
       }},
      // Each sweep mode ends on its own activity byte only.
      {"continuous, its activity 0", mode(1), Report(1, 0, 10, 10), {}, ends},
      {"continuous, only stepped activity 0", mode(1), Report(0, 1, 3, 8), {}, runsAt(37)},
      {"stepped, its activity 0", mode(2), Report(0, 1, 10, 10), {}, ends},
      {"stepped, only continuous activity 0", mode(2), Report(1, 0, 1, 3), {}, runsAt(33)},
      // Manual mode never ends a sweep by report, and a report marks the sweep running.
      {"manual, both activities 0", mode(0), Report(0, 0, 5, 10), {}, runsAt(50)},
      {"report while idle",
       [](WindowState& s) { s.m_mode = 1; },
       Report(1, 1, 0, 4),
       {},
       runsAt(0)},
      // No total: the bar and the controls are left alone.
      {"running, total 0",
       mode(2),
       Report(1, 1, 5, 0),
       {},
       [](AnswerEffects& e) { e.state.m_sweeping = 1; }},
  });
}

// ---------------------------------------------------------------------------------------
// Timer tick

TEST(WindowTickTest, SweepDisplayAndAutomaticPowerReading) {
  // The fields a tick looks at, the three requests it may return and the tick count it must leave
  // behind.
  struct Case {
    const char* name;
    int sweeping, laserOn, autoPower, count;
    bool step, reset, readPower;
    int countAfter;
  };
  // A reading needs the laser on, automatic reading on, no sweep flag and a count of 2. Tick does
  // not restart the count when it asks for a reading: 2 stays 2.
  const Case cases[] = {
      // The reading goes out on every third tick: counts 0 and 1 only count.
      {"auto power, count 0", 0, 1, 1, 0, false, true, false, 1},
      {"auto power, count 1", 0, 1, 1, 1, false, true, false, 2},
      {"auto power, count 2 reads", 0, 1, 1, 2, false, true, true, 2},
      {"auto power off", 0, 1, 0, 2, false, true, false, 2},
      {"laser off", 0, 0, 1, 2, false, true, false, 2},
      {"sweep runs: bar steps, no reading", 1, 1, 1, 2, true, false, false, 2},
      // Only a sweep flag of 1 steps the bar; any other value is taken as no sweep for the
      // display, yet still stops the reading.
      {"sweep flag 2", 2, 1, 1, 2, false, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowState s;
    s.m_sweeping = c.sweeping;
    s.m_laserOn = c.laserOn;
    s.m_autoPower = c.autoPower;
    s.m_powerTickCount = c.count;
    // Starting from the running text makes the reset visible, and in the case where the bar steps
    // it proves that the text is kept.
    s.m_sweepStatusText = kSweepRunningText;
    const TickEffects e = Tick(s);
    EXPECT_EQ(e.stepActivity, c.step);
    EXPECT_EQ(e.resetSweepDisplay, c.reset);
    EXPECT_EQ(e.readPower, c.readPower);
    // Comparing the whole state shows that a tick changes nothing beyond the count and the status
    // text.
    WindowState want = s;
    want.m_powerTickCount = c.countAfter;
    if (c.reset) want.m_sweepStatusText = kNoSweepText;
    EXPECT_TRUE(e.state == want);
  }
}

// ---------------------------------------------------------------------------------------
// Settings file mapping

TEST(WindowSettingsTest, FieldsToSettingsAndBackEachInItsPlace) {
  // Values unlike the defaults and unlike each other, so that a field left out or swapped
  // shows.
  WindowState s;
  // The fractional values, such as 1270.5f and 1555.125, are exact in binary, so the checks below
  // can use plain equality without a tolerance.
  s.m_mode = 2;
  s.m_sweepCycles = 7;
  s.m_sweepSpeedIndex = 3;
  s.m_wlStepPm = 25;
  s.m_dwellMs = 450;
  s.m_targetWlNm = 1555.125;
  s.m_sweepStartNm = 1270.5f;
  s.m_sweepStopNm = 1330.25f;
  s.m_sweepStepNm = 0.75f;
  s.m_meterAddress = "tcp://127.0.0.1:5025";
  s.m_meterQuery = "MEAS:POW?";
  s.m_meterUnit = "W";

  // The port index is passed separately because it is not taken from the window state. The value 5
  // must arrive in portIndex untouched.
  const SettingsValues v = SettingsOf(s, 5);
  EXPECT_EQ(v.portIndex, 5);
  EXPECT_EQ(v.mode, 2);
  EXPECT_EQ(v.sweepCycles, 7);
  EXPECT_EQ(v.sweepSpeedIndex, 3);
  EXPECT_EQ(v.wlStepPm, 25);
  EXPECT_EQ(v.dwellMs, 450);
  EXPECT_EQ(v.targetWlNm, 1555.125);
  EXPECT_EQ(v.sweepStartNm, 1270.5f);
  EXPECT_EQ(v.sweepStopNm, 1330.25f);
  EXPECT_EQ(v.sweepStepNm, 0.75f);
  EXPECT_EQ(v.meterAddress, "tcp://127.0.0.1:5025");
  EXPECT_EQ(v.meterQuery, "MEAS:POW?");
  EXPECT_EQ(v.meterUnit, "W");

  // Back into fresh fields: the same fields, and nothing the file does not keep.
  WindowState loaded;
  // These two fields are not part of the settings. Giving them values of their own shows that
  // loading leaves them alone instead of resetting them.
  loaded.m_laserOn = 1;
  loaded.m_comPortNumber = 9;
  TakeSettings(v, loaded);
  // Starts from the saved fields and takes over the two values set before loading. Fields set in
  // neither state keep their defaults on both sides, so a stray write by TakeSettings would fail
  // the comparison.
  WindowState want = s;
  want.m_laserOn = 1;
  want.m_comPortNumber = 9;
  EXPECT_TRUE(loaded == want);
}

}  // namespace
}  // namespace deze::ui
