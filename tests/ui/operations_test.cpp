// The device buttons pressed through the widgets against the simulated unit, and what the
// window shows once the unit's answers have been dispatched.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>

#include "gui_support.h"
#include "ops/request_boxes.h"
#include "ops/sweep.h"
#include "window_logic/banner_text.h"

namespace deze::test {
namespace {

using namespace deze::res;

class OperationsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    StartSimulator();
    OpenWindow();
    ConfigureAndLaserOn();
    simulatorRequestsAtStart = simulator.Requests().size();
  }

  // The request frames sent since the laser came on.
  std::vector<Bytes> NewRequests() const {
    const std::vector<Bytes> all = simulator.Requests();
    return std::vector<Bytes>(all.begin() + static_cast<long>(simulatorRequestsAtStart), all.end());
  }
  Bytes LastRequest(const char* code) {
    const auto r = simulator.WaitForCode(code, In(2000ms), CountOf(code));
    return r ? *r : Bytes{};
  }
  std::size_t CountOf(const std::string& code) const {
    std::size_t n = 0;
    for (const std::string& c : RequestCodes()) n += c == code;
    return n;
  }
  void Fault(const char* spec) {
    std::string err;
    ASSERT_TRUE(simulator.Inject(spec, &err)) << err;
  }

  std::size_t simulatorRequestsAtStart = 0;
};

TEST_F(OperationsTest, LaserOnAnswerBringsRangeWavelengthAndCaption) {
  EXPECT_EQ(window->Caption(IDC_LASER_ON), "DEZE ON");
  EXPECT_EQ(window->m_wlFromNm, 1260.0);
  EXPECT_EQ(window->m_wlToNm, 1360.0);
  EXPECT_EQ(window->m_currentWlNm, 1310.0);
  EXPECT_EQ(window->m_targetWlNm, 1310.0);
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "1310.000");
  EXPECT_EQ(EditText(IDC_TARGET_WL), "1310");
  EXPECT_EQ(ui::RangeBannerText(window->m_wlFromNm, window->m_wlToNm),
            "DEZE WL From: 1260.000 (nm) to: 1360.000 (nm)");
  // Manual mode with the laser on: the manual controls are usable, the sweep ones not.
  EXPECT_TRUE(W(IDC_SET_WL)->isEnabled());
  EXPECT_TRUE(W(IDC_TARGET_WL)->isEnabled());
  EXPECT_FALSE(W(IDC_START_SWEEP)->isEnabled());
  EXPECT_TRUE(W(IDC_MODE_STEPPED)->isEnabled());
  const std::vector<std::string> codes = RequestCodes();
  EXPECT_EQ(codes, (std::vector<std::string>{"LSON"}));

  // Pressed again while on: nothing is sent.
  Click(IDC_LASER_ON);
  EXPECT_EQ(CountOf("LSON"), 1u);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(OperationsTest, LaserOffClearsTheLaserState) {
  window->SetCaption(IDC_START_SWEEP, "Sweep ON");
  Click(IDC_LASER_OFF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 0; }));
  EXPECT_EQ(window->Caption(IDC_LASER_ON), "Set DEZE ON");
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
  EXPECT_EQ(window->Caption(IDC_SWEEP_STATUS), " ");
  EXPECT_FALSE(W(IDC_SET_WL)->isEnabled());
  EXPECT_FALSE(W(IDC_MODE_MANUAL)->isEnabled());
  // The range stays for the rest of the run.
  EXPECT_EQ(window->m_wlFromNm, 1260.0);
}

TEST_F(OperationsTest, SetWavelengthShowsWhatTheUnitReports) {
  Edit(IDC_TARGET_WL)->setText("1300.5");
  Click(IDC_SET_WL);
  ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm == 1300.5; }));
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "1300.500");
  EXPECT_EQ(EditText(IDC_TARGET_WL), "1300.5");
  EXPECT_EQ(ToHex(LastRequest("GOWL")), ToHex(BuildGowl(1300.5)));

  // WL Up and Down by the step; the target edit keeps what the operator set.
  Edit(IDC_WL_STEP_PM)->setText("250");
  Click(IDC_WL_UP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm == 1300.75; }));
  EXPECT_EQ(ToHex(LastRequest("UPWL")), "AA 55 50 57 4C 00 01 00 FA 02 43");
  Click(IDC_WL_DOWN);
  Click(IDC_WL_DOWN);
  ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm == 1300.25; }));
  EXPECT_EQ(EditText(IDC_TARGET_WL), "1300.5");
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "1300.250");

  // Read DEZE WL after the unit moved on its own.
  simulator.Model()->SetWavelengthPm(1333123);
  Click(IDC_READ_WL);
  ASSERT_TRUE(WaitUntil([&] { return EditText(IDC_READ_WL_TEXT) == "1333.123"; }));
  EXPECT_EQ(window->m_currentWlNm, static_cast<double>(1333123 / 1000.0f));
  EXPECT_TRUE(boxes.empty());
}

// "12abc" reads 12; letters only show the box and the previous step goes out.
TEST_F(OperationsTest, StepEntryIsValidatedBeforeSending) {
  Edit(IDC_WL_STEP_PM)->setText("12abc");
  Click(IDC_WL_UP);
  EXPECT_EQ(ToHex(LastRequest("UPWL")), ToHex(BuildUpwl(12)));
  ASSERT_TRUE(Settled());
  Edit(IDC_WL_STEP_PM)->setText("abc");
  Click(IDC_WL_DOWN);
  EXPECT_EQ(ToHex(LastRequest("DNWL")), ToHex(BuildDnwl(12)));
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes[0].box.request.text, "Enter an integer.");
}

// A target whose picometres do not fit 32 bits goes out as the original's conversion made
// it (80 00 00 00), and the unit refuses it.
TEST_F(OperationsTest, HugeTargetIsSentAsTheOriginalDid) {
  Edit(IDC_TARGET_WL)->setText("1e300");
  Click(IDC_SET_WL);
  const Bytes gowl = LastRequest("GOWL");
  ASSERT_EQ(gowl.size(), 13u);
  EXPECT_EQ(ToHex(Bytes(gowl.begin() + 7, gowl.begin() + 11)), "80 00 00 00");
  ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
  EXPECT_EQ(BoxTexts(),
            (std::vector<std::string>{"DEZE WL is OUT-OF-RANGE. Please set correct WL !!"}));
  EXPECT_EQ(window->m_currentWlNm, 1310.0);
}

TEST_F(OperationsTest, ReadPowerShowsThePowerInTheBanner) {
  Click(IDC_READ_POWER);
  ASSERT_TRUE(WaitUntil([&] { return window->m_powerDbm > -60.0f; }));
  EXPECT_NEAR(window->m_powerDbm, 6.0f, 0.02f);
  EXPECT_EQ(ToHex(LastRequest("LSPW")), "AA 4C 53 50 57 00 01 00 00 01 47");
  EXPECT_EQ(ui::ReadingBannerPower(window->m_powerDbm).substr(0, 7), "PW = 5.");
}

TEST_F(OperationsTest, IdentityStateAndPowerReference) {
  Click(IDC_READ_INFO);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 8; }));
  EXPECT_EQ(ListLines(),
            (std::vector<std::string>{"DEZE PN: DEZE-77-C13-FA", "DEZE SN: SIM-000001",
                                      "Manufacture Date: 2024-03-18", "DEZE FW Version: V2.05",
                                      "DEZE PCB Version: R3B", "DEZE PCB Temp: 35.2 C",
                                      "Laser is ON", "Laser WL=[1260.000, 1360.000]nm"}));
  EXPECT_EQ(window->m_infoList->currentRow(), 7);

  // Two scans on the eight lines: ten lines, the last one selected.
  Click(IDC_SCAN_POWER_REF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 9; }));
  Click(IDC_SCAN_POWER_REF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 10; }));
  EXPECT_EQ(ListLines().back(), "DEZE Power Ref: Scan Done !");
  EXPECT_EQ(window->m_infoList->currentRow(), 9);

  // State replaces the list and moves the readings, not the laser flag or captions.
  simulator.Model()->SetWavelengthPm(1320500);
  window->m_laserOn = 0;  // the window's view; the state answer must not change it
  Click(IDC_READ_STATE);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 3; }));
  const std::vector<std::string> lines = ListLines();
  EXPECT_EQ(lines[0], "Laser is ON");
  EXPECT_EQ(lines[1], "Laser WL = 1320.500 (nm)");
  EXPECT_EQ(
      lines[2].rfind("Laser Power = 5.9", 0) == 0 || lines[2].rfind("Laser Power = 6.0", 0) == 0,
      true)
      << lines[2];
  EXPECT_EQ(window->m_currentWlNm, 1320.5);
  EXPECT_NEAR(window->m_powerDbm, 6.0f, 0.02f);
  EXPECT_EQ(window->m_laserOn, 0);
  EXPECT_EQ(window->Caption(IDC_LASER_ON), "DEZE ON");
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "1310.000");
  EXPECT_EQ(window->m_infoList->currentRow(), 2);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(OperationsTest, IdentityTextIsShownWithItsControlBytesEscaped) {
  sim::UnitIdentity id;
  id.partNumber = "\x1b]0;owned\x07PN";
  id.serialNumber = "\x1b[2J\xff\xfeSN";
  id.manufactureDate = "2024\r\n03";
  id.firmwareVersion = "V\xc2\x9b\x32J";
  id.pcbVersion = "R\xe9v";
  simulator.Model()->SetIdentity(id);
  Click(IDC_READ_INFO);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 8; }));
  // One byte a character, as the window has always shown the unit's text: printable
  // Latin-1 letters stay, C0 and C1 controls are escaped.
  const auto lines = ListLines();
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 5),
      (std::vector<std::string>{"DEZE PN: \\x1b]0;owned\\x07PN", "DEZE SN: \\x1b[2J\u00ff\u00feSN",
                                "Manufacture Date: 2024\\x0d\\x0a03",
                                "DEZE FW Version: V\u00c2\\x9b2J", "DEZE PCB Version: R\u00e9v"}));
  EXPECT_EQ(lines[7], "Laser WL=[1260.000, 1360.000]nm");
}

TEST_F(OperationsTest, PowerReferenceOnAnEmptyListSelectsNothing) {
  Click(IDC_SCAN_POWER_REF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 1; }));
  EXPECT_EQ(window->m_infoList->currentRow(), -1);
}

// Default continuous set-up: the exact frame, then the sweep runs to its end report.
TEST_F(OperationsTest, ContinuousSweepRunsToItsEnd) {
  Click(IDC_MODE_CONTINUOUS);
  ASSERT_TRUE(W(IDC_START_SWEEP)->isEnabled());
  int highest = 0;
  QObject::connect(window->m_sweepProgressBar, &QProgressBar::valueChanged,
                   [&](int v) { highest = std::max(highest, v); });
  Click(IDC_START_SWEEP);
  EXPECT_EQ(ToHex(LastRequest("SWST")),
            "AA 53 57 53 54 00 0B 00 01 00 13 39 E0 00 14 72 60 00 00 13 88 00 01 01 90 00 C8 "
            "00 00 05 64");
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Sweep ON");
  EXPECT_EQ(window->Caption(IDC_SWEEP_STATUS), "DEZE is Sweepping ......");
  EXPECT_FALSE(W(IDC_MODE_MANUAL)->isEnabled());
  EXPECT_FALSE(W(IDC_SPEED_LIST)->isEnabled());
  EXPECT_TRUE(W(IDC_STOP_SWEEP)->isEnabled());
  EXPECT_FALSE(W(IDC_CLOSE)->isEnabled()) << "the repaint disables CLOSE";

  // Pressing Start Sweep again sends nothing while it runs.
  Click(IDC_START_SWEEP);
  EXPECT_EQ(CountOf("SWST"), 1u);

  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0; }));
  EXPECT_GT(highest, 0);
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
  EXPECT_EQ(window->Caption(IDC_SWEEP_STATUS), " ");
  EXPECT_EQ(window->m_sweepProgressBar->value(), 0);
  EXPECT_TRUE(W(IDC_CLOSE)->isEnabled());
  EXPECT_TRUE(W(IDC_MODE_MANUAL)->isEnabled());
  EXPECT_TRUE(boxes.empty());
}

// While a sweep runs CLOSE is disabled, and Enter, its key, does nothing: no save, no
// exit under the sweeping unit. Esc still cancels.
TEST_F(OperationsTest, EnterDoesNothingWhileCloseIsDisabled) {
  Click(IDC_MODE_CONTINUOUS);
  Edit(IDC_SWEEP_CYCLES)->setText("1000");  // runs far longer than the test
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  ASSERT_FALSE(W(IDC_CLOSE)->isEnabled());
  QLineEdit* focus = Edit(IDC_READ_WL_TEXT);  // enabled during a sweep
  focus->setFocus();
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    QTest::keyClick(focus, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(std::filesystem::exists(work.File("DEZE.ini")));
  }
  QTest::keyClick(focus, Qt::Key_Escape);
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(window->result(), QDialog::Rejected);
  EXPECT_FALSE(std::filesystem::exists(work.File("DEZE.ini")));
}

TEST_F(OperationsTest, SteppedSweepRunsToItsEnd) {
  Click(IDC_MODE_STEPPED);
  Edit(IDC_SWEEP_STEP)->setText("20");
  Edit(IDC_DWELL)->setText("30");
  Edit(IDC_SWEEP_CYCLES)->setText("-3");  // negative cycles go out as 1
  int highest = 0;
  QObject::connect(window->m_sweepProgressBar, &QProgressBar::valueChanged,
                   [&](int v) { highest = std::max(highest, v); });
  Click(IDC_START_SWEEP);
  const Bytes swst = LastRequest("SWST");
  ASSERT_EQ(swst.size(), 31u);
  EXPECT_EQ(swst[8], 2);                                                         // mode
  EXPECT_EQ(ToHex(Bytes(swst.begin() + 17, swst.begin() + 21)), "00 00 4E 20");  // 20000 pm
  EXPECT_EQ(ToHex(Bytes(swst.begin() + 21, swst.begin() + 23)), "00 01");        // cycles
  EXPECT_EQ(ToHex(Bytes(swst.begin() + 25, swst.begin() + 27)), "00 1E");        // dwell
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0; }));
  EXPECT_GT(highest, 0);
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
  EXPECT_TRUE(boxes.empty());
}

// No speed row selected: the first speed of the table goes out.
TEST_F(OperationsTest, SweepWithoutASpeedRowUsesTheFirstSpeed) {
  Click(IDC_MODE_CONTINUOUS);
  window->m_speedCombo->SetCurSel(-1);
  Click(IDC_START_SWEEP);
  const Bytes swst = LastRequest("SWST");
  ASSERT_EQ(swst.size(), 31u);
  EXPECT_EQ(ToHex(Bytes(swst.begin() + 23, swst.begin() + 25)), "01 90");
  window->m_speedCombo->SetCurSel(9);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0 && CountOf("SWST") == 1; }));
}

// The operator stops a long sweep: SWSP clears the state; the caption waits for the tick.
TEST_F(OperationsTest, SweepStoppedByTheOperator) {
  Click(IDC_MODE_CONTINUOUS);
  window->m_speedCombo->SetCurSel(9);  // 50 nm/s
  Edit(IDC_SWEEP_CYCLES)->setText("50");
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->m_sweepActivityBar->value(), 1000);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweepProgressBar->value() > 0; }));
  Click(IDC_STOP_SWEEP);
  ASSERT_EQ(ToHex(LastRequest("SWSP")), "AA 53 57 53 50 00 00 01 4D");
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0; }));
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Sweep ON");
  EXPECT_EQ(window->Caption(IDC_SWEEP_STATUS), " ");
  window->OnTimerTick(ui::kTimerId);
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
  EXPECT_EQ(window->m_sweepActivityBar->value(), 0);
  EXPECT_EQ(window->m_sweepProgressBar->value(), 0);
  EXPECT_FALSE(simulator.Model()->Sweeping());
}

// Switching the laser off ends a running sweep in the window's view.
TEST_F(OperationsTest, SweepEndedByLaserOff) {
  Click(IDC_MODE_CONTINUOUS);
  window->m_speedCombo->SetCurSel(9);
  Edit(IDC_SWEEP_CYCLES)->setText("50");
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  Click(IDC_LASER_OFF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 0; }));
  EXPECT_EQ(window->m_sweeping, 0);
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
  EXPECT_EQ(window->Caption(IDC_LASER_ON), "Set DEZE ON");
  EXPECT_FALSE(W(IDC_STOP_SWEEP)->isEnabled());
}

// Every error status shows its text once, with the exclamation icon, and changes nothing.
TEST_F(OperationsTest, StatusErrorsShowTheirText) {
  struct Case {
    const char* fault;
    int button;
    const char* text;
  };
  const Case cases[] = {
      {"status:GTWL:1", IDC_READ_WL, "DEZE got UNKNOWN Command, STOP !!"},
      {"status:UPWL:2", IDC_WL_UP, "DEZE WL is OUT-OF-RANGE. Please set correct WL !!"},
      {"status:LSPW:3", IDC_READ_POWER, "DEZE Power is NOT available !"},
      {"status:STAT:3", IDC_READ_STATE, "Requested data is NOT available !"},
      {"status:SNFV:9", IDC_READ_INFO, "DEZE received data CHECKSUM error. Please try again !!"},
      {"status:SREF:5", IDC_SCAN_POWER_REF, ""},
      {"status:SREF:2", IDC_SCAN_POWER_REF, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    boxes.clear();
    Fault(c.fault);
    const double wl = window->m_currentWlNm;
    const float power = window->m_powerDbm;
    const int lines = window->m_infoList->count();
    Click(c.button);
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
    ASSERT_TRUE(Settled());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].box.request.text, c.text);
    EXPECT_EQ(boxes[0].box.caption, "DEZE Demo");
    EXPECT_EQ(boxes[0].box.request.icon, BoxIcon::Exclamation);
    EXPECT_EQ(boxes[0].statusBoxOpen, 1);
    EXPECT_EQ(boxes[0].msgBoxOpen, 0);
    EXPECT_EQ(window->m_statusBoxOpen, 0);
    EXPECT_EQ(window->m_currentWlNm, wl);
    EXPECT_EQ(window->m_powerDbm, power);
    EXPECT_EQ(window->m_infoList->count(), lines);
  }
}

// A tune answered after its time-out: the time-out box, then the late answer shown when it
// comes. The next tune, refused by the unit, shows its own refusal and leaves the late
// wavelength in place: the late answer is never taken for it.
TEST_F(OperationsTest, LateAnswerIsShownAndTheNextTuneGetsItsOwnAnswer) {
  Fault("late:GOWL:3000");
  Edit(IDC_TARGET_WL)->setText("1320");
  Click(IDC_SET_WL);
  ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm == 1320.0; }, 10000ms));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kBoxTimeout}));

  boxes.clear();
  Fault("status:GOWL:3");
  Edit(IDC_TARGET_WL)->setText("1340");
  Click(IDC_SET_WL);
  ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
  ASSERT_TRUE(Settled());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].box.request.icon, BoxIcon::Exclamation);
  EXPECT_EQ(window->m_currentWlNm, 1320.0);
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "1320.000");
}

TEST_F(OperationsTest, SweepSetUpRefusedByTheUnit) {
  Click(IDC_MODE_CONTINUOUS);
  Edit(IDC_SWEEP_START)->setText("1350");  // start above stop
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
  EXPECT_EQ(boxes[0].box.request.text,
            "DEZE Sweep Configuration is OUT-OF-RANGE. Please set correct Data for DEZE Sweep !!");
  EXPECT_EQ(window->m_sweeping, 0);
  EXPECT_EQ(window->Caption(IDC_START_SWEEP), "Start Sweep");
}

// A corrupt answer, and one too short for its code, give the checksum box every time.
TEST_F(OperationsTest, CorruptOrShortAnswersAreRefused) {
  for (const char* fault : {"badsum:GTWL", "short:GTWL"}) {
    SCOPED_TRACE(fault);
    boxes.clear();
    Fault(fault);
    Click(IDC_READ_WL);
    ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
    ASSERT_TRUE(Settled());
    EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"DEZE Rx Data Checksum error !"}));
    EXPECT_EQ(window->m_currentWlNm, 1310.0);
  }
}

// Status-3 answers to power readings that keep coming while the first box is open: one box,
// not a stack; once it is closed the next error shows again.
TEST_F(OperationsTest, BurstOfStatusErrorsShowsOneBox) {
  Fault("status:LSPW:3:always");
  int extraDispatched = 0;
  whileBoxOpen = [&](const ui::ShownBox&) {
    if (boxes.size() != 1) return;
    // More automatic readings fall due while this box is open.
    const uint64_t seq = app->FramesReceived();
    qobject_cast<QCheckBox*>(W(IDC_AUTO_POWER))->setChecked(true);
    window->m_autoPower = 1;
    for (int i = 0; i < 3; ++i) {
      window->m_powerTickCount = 2;
      window->OnTimerTick(ui::kTimerId);
      ASSERT_TRUE(WaitUntil([&] { return app->FramesReceived() > seq + i; }));
      ASSERT_TRUE(Settled());
      ++extraDispatched;
    }
  };
  Click(IDC_READ_POWER);
  ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(extraDispatched, 3);
  EXPECT_EQ(CountOf("LSPW"), 4u);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(window->m_statusBoxOpen, 0);

  whileBoxOpen = nullptr;
  Click(IDC_READ_POWER);
  ASSERT_TRUE(WaitUntil([&] { return boxes.size() == 2; }));
  EXPECT_EQ(boxes[1].box.request.text, "DEZE Power is NOT available !");
}

// While a status box is open, a good answer is still decoded.
TEST_F(OperationsTest, GoodAnswersAreDecodedUnderAStatusBox) {
  Fault("status:LSPW:3");
  whileBoxOpen = [&](const ui::ShownBox&) {
    simulator.Model()->SetWavelengthPm(1299000);
    Click(IDC_READ_WL);
    ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm == 1299.0; }));
  };
  Click(IDC_READ_POWER);
  ASSERT_TRUE(WaitUntil([&] { return !boxes.empty(); }));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(window->m_currentWlNm, 1299.0);
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "1299.000");
}

// A flood of progress reports (500 a second): the window never falls behind. Answer
// notifications that arrive while one is pending collapse into one dispatch of the newest
// frame, so the bar shows the last report soon after the flood ends.
TEST_F(OperationsTest, ProgressReportFloodLeavesNoBacklog) {
  constexpr int kRate = 500;
  constexpr int kSeconds = 2;
  int barChanges = 0;
  double worstLagMs = 0.0;
  const auto start = std::chrono::steady_clock::now();
  QObject::connect(window->m_sweepProgressBar, &QProgressBar::valueChanged, [&](int percent) {
    ++barChanges;
    // Where the flood is now, against what the bar shows.
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double shownMs = percent * (kSeconds * 1000.0) / 100.0;
    worstLagMs = std::max(worstLagMs, elapsedMs - shownMs);
  });
  Fault(("flood:" + std::to_string(kRate) + ":" + std::to_string(kSeconds)).c_str());
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweepProgressBar->value() == 100; }, 5000ms));
  const double totalMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("bar_changes", barChanges);
  RecordProperty("worst_lag_ms", static_cast<int>(worstLagMs));
  EXPECT_EQ(window->m_sweeping, 1) << "manual mode: every report is progress";
  // The bar moves during the flood, not only at its end. How far behind it runs is a
  // latency, measured by bench/flood_bench.cpp rather than bounded here on a shared machine.
  EXPECT_GT(barChanges, 10);
  RecordProperty("total_ms", static_cast<int>(totalMs));
}

}  // namespace
}  // namespace deze::test
