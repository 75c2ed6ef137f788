// The power-scan window against the simulator: the plot holds what was measured, Stop and
// closing end a run, the main window stays usable during a run and is not touched by the
// scan's answers, and the window's files.
#include "ui/scan_window.h"

#include <QAction>
#include <QChart>
#include <QChartView>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QValueAxis>
#include <cmath>

#include "gui_support.h"
#include "ops/request_boxes.h"
#ifdef DEZECTL_PATH
#include "cli_process.h"
#endif

namespace deze::test {
namespace {

using namespace deze::res;
using ui::ScanField;
using ui::ScanWindow;

class ScanWindowTest : public WindowTest {
 protected:
  void TearDown() override {
    if (scan) scan->StopAndJoin();
    WindowTest::TearDown();
  }

  // The main window with the port set and the laser on, and the scan window opened from
  // the main window's menu.
  void OpenScan(bool laserOn = true) {
    StartSimulator();
    OpenWindow();
    if (laserOn) {
      ConfigureAndLaserOn();
    } else {
      SetComPort();
    }
    ASSERT_TRUE(Settled());
    QAction* item = window->SystemMenu()->findChild<QAction*>("powerScanAction");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->text(), QString::fromUtf8("&Power Scan\u2026"));
    item->trigger();
    scan = window->PowerScanWindow();
    ASSERT_NE(scan, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scan));
  }

  void SetFields(const char* start, const char* stop, const char* step, const char* settle,
                 const char* averages = "1") {
    scan->Field(ScanField::Start)->setText(start);
    scan->Field(ScanField::Stop)->setText(stop);
    scan->Field(ScanField::Step)->setText(step);
    scan->Field(ScanField::Settle)->setText(settle);
    scan->Field(ScanField::Averages)->setText(averages);
  }

  bool RunEnds(int runs = 1, std::chrono::milliseconds timeout = 20000ms) {
    return WaitUntil([&] { return scan->RunsEnded() >= runs && !scan->Running(); }, timeout);
  }

  // Points on the newest trace; 0 before a run's first point (which begins its trace).
  int Drawn() const {
    return scan->Traces().empty() ? 0 : static_cast<int>(scan->Traces().back()->count());
  }

  std::vector<QPointF> TracePoints(std::size_t i = 0) const {
    const QList<QPointF> pts = scan->Traces().at(i)->points();
    return {pts.begin(), pts.end()};
  }

  QPointer<ScanWindow> scan;
};

// Every measured point is on the trace, in order, at its set wavelength and power, and the
// trace grows while the scan runs, not only at its end.
TEST_F(ScanWindowTest, TraceHoldsExactlyTheMeasuredPoints) {
  OpenScan();
  SetFields("1310", "1300", "0.75", "20");  // reverse, and a step that does not divide
  int seenWhileRunning = 0;
  QTest::mouseClick(scan->StartButton(), Qt::LeftButton);
  ASSERT_TRUE(scan->Running());
  ASSERT_TRUE(WaitUntil([&] {
    seenWhileRunning = scan->Running() ? Drawn() : -1;
    return seenWhileRunning >= 2 || seenWhileRunning < 0;
  }));
  EXPECT_GE(seenWhileRunning, 2) << "no point drawn before the run ended";
  ASSERT_TRUE(RunEnds());
  ASSERT_EQ(scan->Traces().size(), 1u);
  EXPECT_TRUE(scan->StatusText().startsWith("Done")) << scan->StatusText().toStdString();

  const std::vector<ScanPoint>& measured = scan->LastRunPoints();
  ASSERT_EQ(measured.size(), 15u);  // 1310, 1309.25, ..., 1300.25, 1300
  EXPECT_DOUBLE_EQ(measured.front().setNm, 1310.0);
  EXPECT_DOUBLE_EQ(measured.back().setNm, 1300.0);
  const std::vector<QPointF> drawn = TracePoints();
  ASSERT_EQ(drawn.size(), measured.size());
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(measured[i].index, static_cast<int64_t>(i));
    EXPECT_DOUBLE_EQ(drawn[i].x(), measured[i].setNm);
    EXPECT_DOUBLE_EQ(drawn[i].y(), measured[i].powerDbm);
  }
  EXPECT_EQ(scan->Progress()->value(), scan->Progress()->maximum());
  // The legend names the trace by its number and start time; the axes carry their units.
  EXPECT_TRUE(scan->Traces()[0]->name().startsWith("1  "))
      << scan->Traces()[0]->name().toStdString();
  const auto axes = scan->Chart()->axes();
  QStringList titles;
  for (auto* a : axes) titles << a->titleText();
  EXPECT_TRUE(titles.contains("Wavelength (nm)"));
  EXPECT_TRUE(titles.contains("Power (dBm)"));
}

// The scan's answers (GTWL, LSPW, ...) go neither to the main window's readings nor into
// its boxes: the main window shows what it showed before the run.
TEST_F(ScanWindowTest, ScanAnswersLeaveTheMainWindowAlone) {
  OpenScan();
  const double wlBefore = window->m_currentWlNm;
  const std::string wlTextBefore = window->m_wlReadText;
  const float powerBefore = window->m_powerDbm;
  const std::size_t boxesBefore = boxes.size();
  SetFields("1300", "1305", "1", "0");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds());
  ASSERT_EQ(scan->LastRunPoints().size(), 6u);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(window->m_currentWlNm, wlBefore);
  EXPECT_EQ(window->m_wlReadText, wlTextBefore);
  EXPECT_EQ(window->m_powerDbm, powerBefore);
  EXPECT_EQ(boxes.size(), boxesBefore) << BoxTexts().back();
}

// Stop ends a run at once; the points measured so far stay on the trace.
TEST_F(ScanWindowTest, StopMidRunKeepsThePoints) {
  OpenScan();
  SetFields("1300", "1340", "0.5", "100");  // 81 points, more than 8 s
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return Drawn() >= 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  QTest::mouseClick(scan->StopButton(), Qt::LeftButton);
  ASSERT_TRUE(RunEnds(1, 3000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(scan->StatusText().startsWith("Stopped")) << scan->StatusText().toStdString();
  const std::size_t kept = scan->LastRunPoints().size();
  EXPECT_GE(kept, 2u);
  EXPECT_LT(kept, 81u);
  EXPECT_EQ(TracePoints().size(), kept);
  EXPECT_TRUE(scan->StartButton()->isEnabled());
  EXPECT_FALSE(scan->StopButton()->isEnabled());
}

// Closing the window stops its run: nothing more is sent for it, and the main window's
// next request is the only one the unit sees.
TEST_F(ScanWindowTest, ClosingTheWindowStopsItsRun) {
  OpenScan();
  SetFields("1300", "1340", "0.5", "100");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return Drawn() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  scan->close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "closing froze the window";
  EXPECT_FALSE(scan->isVisible());
  EXPECT_FALSE(scan->Running());
  const std::size_t sent = simulator.Requests().size();
  Click(IDC_READ_WL);
  ASSERT_TRUE(Settled());
  const std::vector<std::string> codes = RequestCodes();
  ASSERT_EQ(codes.size(), sent + 1);
  EXPECT_EQ(codes.back(), "GTWL");
}

// The main window's Read DEZE WL during a fine scan waits its turn and every press is
// answered into the main window, whichever of the scan's requests it comes between; the
// scan goes on to its end.
TEST_F(ScanWindowTest, MainWindowReadWlAnsweredDuringAScan) {
  OpenScan();
  SetFields("1300", "1310", "0.01", "0");  // 1001 points, one request after the other
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return Drawn() >= 2; }));
  for (int press = 1; press <= 12; ++press) {
    SCOPED_TRACE(press);
    window->m_wlReadText.clear();
    window->m_currentWlNm = 0.0;
    Click(IDC_READ_WL);
    ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm != 0.0; }, 3000ms))
        << "the press left the reading unchanged";
    EXPECT_GE(window->m_currentWlNm, 1300.0);
    EXPECT_LE(window->m_currentWlNm, 1310.0);
    EXPECT_FALSE(window->m_wlReadText.empty());
  }
  EXPECT_TRUE(scan->Running()) << "the presses came too late to be during the scan";
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(scan->StatusText().startsWith("Done")) << scan->StatusText().toStdString();
  EXPECT_EQ(scan->LastRunPoints().size(), 1001u);
  EXPECT_TRUE(boxes.empty()) << BoxTexts().front();
}

// The automatic power reading during scans, round after round: each of the main window's
// readings is dispatched, and the main window dispatches nothing else (none of the scan's
// answers, which would show as another wavelength or an extra dispatch).
TEST_F(ScanWindowTest, AutomaticPowerReadingDuringAScanIsTheMainWindowsOwn) {
  OpenScan();
  Click(IDC_AUTO_POWER);
  ASSERT_EQ(window->m_autoPower, 1);
  SetFields("1300", "1340", "0.1", "0", "4");  // mostly power reads
  ASSERT_TRUE(Settled());
  const std::string wlShown = window->m_wlReadText;
  const double wlNm = window->m_currentWlNm;
  const uint64_t dispatchedBefore = window->Stats().dispatched;
  constexpr int kRounds = 200;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    if (!scan->Running()) {
      ASSERT_TRUE(scan->StartRun());
    }
    const uint64_t before = window->Stats().dispatched;
    for (int tick = 0; tick < 3; ++tick) window->OnTimerTick(ui::kTimerId);  // due on the third
    ASSERT_TRUE(WaitUntil([&] { return window->Stats().dispatched > before; }, 3000ms))
        << "the main window's power reading was not dispatched";
  }
  scan->StopAndJoin();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(window->Stats().dispatched - dispatchedBefore, uint64_t{kRounds});
  EXPECT_EQ(window->m_wlReadText, wlShown);
  EXPECT_EQ(window->m_currentWlNm, wlNm);
  int powerRequests = 0;
  for (const std::string& c : RequestCodes()) powerRequests += c == "LSPW";
  EXPECT_GT(powerRequests, kRounds) << "the scan's own power reads did not run alongside";
}

// The scan's answer that comes only after its window was closed (its request stopped
// waiting) is not the main window's: the main window does not show it as its wavelength.
TEST_F(ScanWindowTest, ScanAnswerComingAfterTheWindowClosedIsNotShown) {
  OpenScan();
  SetFields("1320", "1325", "1", "0");  // the scan reads 1320 nm back; the window shows 1310
  const std::string wlShown = window->m_wlReadText;
  ASSERT_EQ(wlShown, "1310.000");
  ASSERT_TRUE(simulator.Inject("late:GTWL:1500"));
  ASSERT_TRUE(scan->StartRun());
  const auto sentGtwl = [&] {
    const std::vector<std::string> codes = RequestCodes();
    return std::find(codes.begin(), codes.end(), "GTWL") != codes.end();
  };
  ASSERT_TRUE(WaitUntil(sentGtwl));
  // Nothing else is in flight: the next frame is the late GTWL answer.
  const uint64_t framesBefore = app->FramesReceived();
  scan->close();
  ASSERT_FALSE(scan->Running());
  ASSERT_TRUE(WaitUntil([&] { return app->FramesReceived() > framesBefore; }, 4000ms))
      << "the late answer never came";
  // Had it been handed to the main window, the window would take it now.
  ASSERT_TRUE(Settled());
  // A request of the main window's own after it is answered as usual.
  Click(IDC_READ_STATE);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(window->m_wlReadText, wlShown);
  EXPECT_TRUE(boxes.empty()) << BoxTexts().front();
}

// A transaction box of the main window held open through a whole 101-point scan: the scan
// runs to its end, and the main window's own request meanwhile is dropped (nothing sent,
// nothing shown).
TEST_F(ScanWindowTest, MainWindowBoxThroughAScanDropsOnlyTheMainWindowsRequests) {
  OpenScan();
  SetFields("1300", "1320", "0.2", "80");  // 101 points, about ten seconds
  ASSERT_TRUE(simulator.Inject("timeout:STAT"));
  auto stateRequests = [&] {
    const std::vector<std::string> codes = RequestCodes();
    return std::count(codes.begin(), codes.end(), "STAT");
  };
  bool ranInBox = false, started = false, ended = false;
  long statesWhileOpen = -1;
  whileBoxOpen = [&](const ui::ShownBox& b) {
    if (b.request.text != kBoxTimeout || ranInBox) return;
    ranInBox = true;
    started = scan->StartRun();
    ended = started && RunEnds(1, 60000ms);
    window->OnReadState();  // the main window's own request while its box is open
    statesWhileOpen = stateRequests();
  };
  Click(IDC_READ_STATE);  // no answer: the time-out box
  ASSERT_TRUE(ranInBox);
  ASSERT_TRUE(started);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(scan->StatusText().startsWith("Done")) << scan->StatusText().toStdString();
  EXPECT_EQ(scan->LastRunPoints().size(), 101u);
  EXPECT_EQ(statesWhileOpen, 1) << "the request made while the box was open went out";
  ASSERT_EQ(boxes.size(), 1u) << BoxTexts().back();
  EXPECT_EQ(boxes[0].box.request.text, kBoxTimeout);
  EXPECT_EQ(boxes[0].msgBoxOpen, 1);
}

// A run the unit cannot make is refused before its first point, said on the status line
// with the reason, and leaves no empty trace nor a box.
TEST_F(ScanWindowTest, LaserOffRefusesTheScan) {
  OpenScan(/*laserOn=*/false);
  SetFields("1300", "1305", "1", "0");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(scan->StatusText().startsWith("Not started: The laser is off"))
      << scan->StatusText().toStdString();
  EXPECT_TRUE(scan->Traces().empty());
  EXPECT_TRUE(boxes.empty()) << BoxTexts().front();
}

// The main window's sweep keeps the scan from starting; once it has stopped, the scan runs.
TEST_F(ScanWindowTest, RunningSweepRefusesTheScan) {
  OpenScan();
  Click(IDC_MODE_CONTINUOUS);
  Edit(IDC_SWEEP_CYCLES)->setText("1000");  // runs far longer than the test
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  SetFields("1300", "1302", "1", "0");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(1));
  EXPECT_TRUE(scan->StatusText().startsWith("Not started: A sweep is running"))
      << scan->StatusText().toStdString();
  EXPECT_TRUE(scan->Traces().empty());

  Click(IDC_STOP_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0; }));
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(2));
  EXPECT_EQ(scan->LastRunPoints().size(), 3u) << scan->StatusText().toStdString();
}

// A refused start, of a scan or of a monitor, leaves the last run's traces, its points for
// Export CSV and the axes as they were, and gives the focus back to Start Scan.
TEST_F(ScanWindowTest, RefusedStartLeavesTheTracesAndTheLastRun) {
  OpenScan();
  SetFields("1300", "1302", "1", "0");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(1));
  ASSERT_EQ(scan->LastRunPoints().size(), 3u);
  const std::vector<QPointF> before = TracePoints();
  auto* x = qobject_cast<QValueAxis*>(scan->Chart()->axes(Qt::Horizontal).at(0));
  ASSERT_NE(x, nullptr);
  const double xMin = x->min(), xMax = x->max();
  Click(IDC_LASER_OFF);
  ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 0; }));

  for (const bool monitor : {false, true}) {
    SCOPED_TRACE(monitor ? "monitor" : "scan");
    scan->MonitorChoice()->setChecked(monitor);
    ASSERT_TRUE(scan->StartRun());
    ASSERT_TRUE(RunEnds(monitor ? 3 : 2));
    EXPECT_TRUE(scan->StatusText().startsWith("Not started: The laser is off"))
        << scan->StatusText().toStdString();
    ASSERT_EQ(scan->Traces().size(), 1u);
    EXPECT_EQ(TracePoints(), before);
    EXPECT_EQ(scan->LastRunPoints().size(), 3u);
    EXPECT_TRUE(scan->ExportButton()->isEnabled());
    EXPECT_EQ(x->titleText(), "Wavelength (nm)");
    EXPECT_DOUBLE_EQ(x->min(), xMin);
    EXPECT_DOUBLE_EQ(x->max(), xMax);
    EXPECT_EQ(scan->focusWidget(), scan->StartButton());
  }
}

// Stopped after one point: the status line counts it in the singular and the bar no longer
// gives a time left.
TEST_F(ScanWindowTest, StopAfterOnePointSaysSoAndClearsTheTimeLeft) {
  OpenScan();
  SetFields("1300", "1340", "1", "3000");  // the second point comes 3 s after the first
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return !scan->Traces().empty(); }));
  ASSERT_TRUE(scan->Progress()->text().contains("left")) << scan->Progress()->text().toStdString();
  scan->StopAndJoin();
  ASSERT_EQ(scan->LastRunPoints().size(), 1u);
  EXPECT_EQ(scan->StatusText(), "Stopped: 1 point kept.");
  EXPECT_FALSE(scan->Progress()->text().contains("left")) << scan->Progress()->text().toStdString();
}

// Each run's trace has a colour of its own and a legend name with its number.
TEST_F(ScanWindowTest, TracesHaveDistinctColoursAndNumberedNames) {
  OpenScan();
  SetFields("1300", "1300", "1", "0");  // one point a run
  constexpr int kRuns = 12;
  for (int i = 1; i <= kRuns; ++i) {
    ASSERT_TRUE(scan->StartRun());
    ASSERT_TRUE(RunEnds(i));
  }
  ASSERT_EQ(scan->Traces().size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const QStringList name = scan->Traces()[i]->name().split("  ");
    ASSERT_EQ(name.size(), 2);
    EXPECT_EQ(name[0], QString::number(i + 1));
    EXPECT_TRUE(QTime::fromString(name[1], "HH:mm:ss").isValid());
    for (int j = 0; j < i; ++j)
      EXPECT_NE(scan->Traces()[i]->color(), scan->Traces()[j]->color()) << "same as " << j;
  }
}

// A refused field is said on the status line and gets the focus; nothing is sent. The
// limits are dezectl's: too many points or a step below the unit's picometre.
TEST_F(ScanWindowTest, RefusedFieldStartsNothing) {
  struct Case {
    const char *start, *stop, *step, *says;
  };
  const Case cases[] = {
      {"1300", "1305", "0", "The step must be above 0 nm."},
      {"1300", "1305", "0.0005", "the step is below the unit's 1 pm"},
      {"0", "100000", "0.001", "more than 1,000,000 points"},
  };
  OpenScan();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const std::size_t sent = simulator.Requests().size();
    scan->Field(ScanField::Start)->setFocus();
    SetFields(c.start, c.stop, c.step, "0");
    EXPECT_FALSE(scan->StartRun());
    EXPECT_TRUE(scan->StatusText().contains(QString::fromUtf8(c.says)))
        << scan->StatusText().toStdString();
    EXPECT_TRUE(scan->Field(ScanField::Step)->hasFocus());
    EXPECT_FALSE(scan->Running());
    EXPECT_EQ(simulator.Requests().size(), sent);
  }
}

// The fields start from the main window's sweep fields; each is named by its label, and
// Enter in a field starts a run (Start Scan is the default button).
TEST_F(ScanWindowTest, FieldsNamedByTheirLabelsAndEnterStarts) {
  StartSimulator();
  OpenWindow();
  ConfigureAndLaserOn();
  window->m_sweepStartNm = 1301.5f;
  window->m_sweepStopNm = 1303.5f;
  window->m_sweepStepNm = 0.5f;
  window->m_dwellMs = 0;
  window->OnPowerScan();
  scan = window->PowerScanWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scan));
  EXPECT_EQ(scan->windowTitle(), "DEZE Power Scan");
  EXPECT_FALSE(scan->isModal());
  EXPECT_EQ(scan->Field(ScanField::Start)->text(), "1301.5");
  EXPECT_EQ(scan->Field(ScanField::Stop)->text(), "1303.5");
  EXPECT_EQ(scan->Field(ScanField::Step)->text(), "0.5");
  EXPECT_EQ(scan->Field(ScanField::Settle)->text(), "0");
  EXPECT_EQ(scan->Field(ScanField::Averages)->text(), "1");

  const char* labels[] = {"Start (nm)",  "Stop (nm)", "Step (nm)",
                          "Settle (ms)", "Averages",  "Interval (s)"};
  for (const char* text : labels) {
    SCOPED_TRACE(text);
    QLabel* label = nullptr;
    for (QLabel* l : scan->findChildren<QLabel*>())
      if (l->text() == text) label = l;
    ASSERT_NE(label, nullptr);
    ASSERT_NE(label->buddy(), nullptr);
    EXPECT_EQ(label->buddy()->accessibleName(), text);
  }
  EXPECT_TRUE(scan->StartButton()->isDefault());
  for (const char* b : {"Stop Scan", "Export CSV\u2026", "Save Picture\u2026"}) {
    bool found = false;
    for (QPushButton* p : scan->findChildren<QPushButton*>())
      found |= p->text() == QString::fromUtf8(b);
    EXPECT_TRUE(found) << b;
  }

  scan->Field(ScanField::Averages)->setFocus();
  QTest::keyClick(scan->Field(ScanField::Averages), Qt::Key_Return);
  EXPECT_TRUE(scan->Running() || scan->RunsEnded() == 1);
  ASSERT_TRUE(RunEnds());
  EXPECT_EQ(scan->LastRunPoints().size(), 5u);
}

// Export writes every point with the column header; the picture is a PNG of the plot or an
// SVG; each run is a trace of its own, and clearing removes them.
TEST_F(ScanWindowTest, ExportPictureTracesAndClear) {
  OpenScan();
  SetFields("1300", "1302", "1", "0");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(1));
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(2));
  ASSERT_EQ(scan->Traces().size(), 2u);
  EXPECT_EQ(scan->Chart()->legend()->markers().size(), 2);

  const QString csv = QString::fromStdString(work.File("scan.csv"));
  ASSERT_TRUE(scan->ExportCsvTo(csv));
  QFile f(csv);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 4);  // the header and the last run's three points
  EXPECT_TRUE(lines[0].contains("nm") && lines[0].contains("dbm", Qt::CaseInsensitive))
      << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("0,1300.000,")) << lines[1].toStdString();
  EXPECT_TRUE(lines[3].startsWith("2,1302.000,")) << lines[3].toStdString();

  const QString png = QString::fromStdString(work.File("scan.png"));
  ASSERT_TRUE(scan->SavePictureTo(png));
  const QImage image(png);
  EXPECT_EQ(image.size(), scan->ChartView()->grab().size());
  const QString svg = QString::fromStdString(work.File("scan.svg"));
  ASSERT_TRUE(scan->SavePictureTo(svg));
  QFile s(svg);
  ASSERT_TRUE(s.open(QIODevice::ReadOnly));
  const QByteArray svgText = s.readAll();
  EXPECT_TRUE(svgText.contains("<svg"));
  EXPECT_TRUE(svgText.contains("Power (dBm)"));

  ASSERT_TRUE(ActivateAndWait(scan));
  QTest::keyClick(scan, Qt::Key_L, Qt::ControlModifier);
  EXPECT_TRUE(scan->Traces().empty());
  EXPECT_TRUE(scan->Chart()->series().isEmpty());
}

// The cross-hair reads out the point nearest the mouse; a rubber-band zoom holds while
// points come, and the key resets it.
TEST_F(ScanWindowTest, CrossHairAndZoom) {
  OpenScan();
  SetFields("1300", "1310", "1", "0");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds());
  QChart* chart = scan->Chart();
  QChartView* view = scan->ChartView();
  const ScanPoint p = scan->LastRunPoints().at(4);
  const QPointF scenePos = chart->mapToScene(chart->mapToPosition(QPointF(p.setNm, p.powerDbm)));
  const QPoint at = view->mapFromScene(scenePos) + QPoint(2, 1);
  QTest::mouseMove(view->viewport(), at);
  scan->ShowNearest(at);
  EXPECT_TRUE(scan->ReadoutText().startsWith("1304.000 nm")) << scan->ReadoutText().toStdString();

  auto* x = qobject_cast<QValueAxis*>(chart->axes(Qt::Horizontal).at(0));
  ASSERT_NE(x, nullptr);
  const double fullMin = x->min(), fullMax = x->max();
  chart->zoomIn(QRectF(chart->plotArea().center(), chart->plotArea().size() / 4));
  EXPECT_TRUE(chart->isZoomed());
  EXPECT_GT(x->min(), fullMin);
  ASSERT_TRUE(ActivateAndWait(scan));
  QTest::keyClick(scan, Qt::Key_0, Qt::ControlModifier);
  EXPECT_FALSE(chart->isZoomed());
  EXPECT_DOUBLE_EQ(x->min(), fullMin);
  EXPECT_DOUBLE_EQ(x->max(), fullMax);
}

// The monitor draws power against time until stopped.
TEST_F(ScanWindowTest, MonitorDrawsPowerAgainstTime) {
  OpenScan();
  scan->MonitorChoice()->setChecked(true);
  EXPECT_FALSE(scan->Field(ScanField::Start)->isEnabled());
  EXPECT_TRUE(scan->Field(ScanField::Interval)->isEnabled());
  scan->Field(ScanField::Interval)->setText("0.05");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return Drawn() >= 3; }));
  // The status line counts the points and the time so far.
  EXPECT_TRUE(QRegularExpression("^Monitoring: \\d+ points in \\d+ s\\.$")
                  .match(scan->StatusText())
                  .hasMatch())
      << scan->StatusText().toStdString();
  scan->StopRun();
  ASSERT_TRUE(RunEnds());
  const std::vector<QPointF> drawn = TracePoints();
  const std::vector<ScanPoint>& measured = scan->LastRunPoints();
  ASSERT_EQ(drawn.size(), measured.size());
  for (std::size_t i = 1; i < drawn.size(); ++i) EXPECT_GT(drawn[i].x(), drawn[i - 1].x());
  EXPECT_DOUBLE_EQ(drawn.back().x(), measured.back().seconds);
  QStringList titles;
  for (auto* a : scan->Chart()->axes()) titles << a->titleText();
  EXPECT_TRUE(titles.contains("Time (s)"));
  // The time axis has its ticks on round numbers from 0.
  auto* x = qobject_cast<QValueAxis*>(scan->Chart()->axes(Qt::Horizontal).at(0));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->tickType(), QValueAxis::TicksDynamic);
  EXPECT_EQ(x->tickAnchor(), 0.0);
  const double mantissa =
      x->tickInterval() / std::pow(10.0, std::floor(std::log10(x->tickInterval())));
  EXPECT_TRUE(std::fabs(mantissa - 1) < 1e-9 || std::fabs(mantissa - 2) < 1e-9 ||
              std::fabs(mantissa - 5) < 1e-9)
      << x->tickInterval();
}

// A main-window action that changes the unit while a scan runs asks first: No leaves the
// scan running and does nothing; Yes stops the scan (the status line says why), then does
// the action, whose request comes after the scan's last one. No point kept was read back
// away from its set value.
struct UnitAction {
  const char* name;
  int button;
  const char* cause;  // as the status line names it
  const char* code;   // the action's first request; none for Set COM Port (its dialog)
};
const UnitAction kUnitActions[] = {
    {"StartSweep", IDC_START_SWEEP, "a sweep was started", "SWST"},
    {"LaserOff", IDC_LASER_OFF, "the laser was switched off", "LSOF"},
    {"DownloadFw", IDC_DOWNLOAD_FW, "a firmware download was started", "LSOF"},
    {"PowerReference", IDC_SCAN_POWER_REF, "a power-reference scan was started", "SREF"},
    {"SetComPort", IDC_SET_COM_PORT, "the port was changed", nullptr},
};

class ScanUnitActionTest : public ScanWindowTest, public ::testing::WithParamInterface<UnitAction> {
 protected:
  // The codes sent from request `from` on.
  std::vector<std::string> CodesFrom(std::size_t from) const {
    const std::vector<std::string> all = RequestCodes();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  static bool ScanCode(const std::string& c) { return c == "GOWL" || c == "GTWL" || c == "LSPW"; }
};

TEST_P(ScanUnitActionTest, AsksFirstNoKeepsTheScanYesStopsItThenActs) {
  const UnitAction& a = GetParam();
  OpenScan();
  // The download's image chooser is cancelled: its first request, LSOF, is enough here.
  app->Prompter().SetFileAnswerer([](const FileRequest&) { return std::optional<std::string>(); });
  if (a.button == IDC_START_SWEEP) Click(IDC_MODE_CONTINUOUS);  // Start Sweep's mode
  SetFields("1300", "1340", "0.5", "50");                       // 81 points, several seconds
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return Drawn() >= 2; }));

  yesNoAnswer = BoxResult::No;
  std::size_t boxesBefore = boxes.size();
  const std::size_t sentAtNo = simulator.Requests().size();
  Click(a.button);
  ASSERT_EQ(boxes.size(), boxesBefore + 1);
  EXPECT_EQ(boxes.back().box.request.text, ui::kBoxStopScanFirst);
  EXPECT_EQ(boxes.back().box.request.buttons, BoxButtons::YesNo);
  ASSERT_TRUE(scan->Running());
  const int drawn = Drawn();
  ASSERT_TRUE(WaitUntil([&] { return !scan->Running() || Drawn() >= drawn + 2; }));
  EXPECT_TRUE(scan->Running()) << scan->StatusText().toStdString();
  for (const std::string& c : CodesFrom(sentAtNo)) EXPECT_TRUE(ScanCode(c)) << c;

  yesNoAnswer = BoxResult::Yes;
  bool dialogOpened = false, scanRanAtDialog = true;
  if (!a.code)
    OnNextModal([&](QDialog* d) {
      dialogOpened = true;
      scanRanAtDialog = scan->Running();
      d->accept();
    });
  boxesBefore = boxes.size();
  const std::size_t sentAtYes = simulator.Requests().size();
  Click(a.button);
  ASSERT_GT(boxes.size(), boxesBefore);
  EXPECT_EQ(boxes[boxesBefore].box.request.text, ui::kBoxStopScanFirst);
  EXPECT_FALSE(scan->Running());
  const std::size_t kept = scan->LastRunPoints().size();
  EXPECT_EQ(scan->StatusText(),
            QString("Stopped because %1: %2 points kept.").arg(a.cause).arg(kept));
  EXPECT_EQ(static_cast<std::size_t>(Drawn()), kept);
  for (const ScanPoint& p : scan->LastRunPoints())
    EXPECT_NEAR(p.readNm, p.setNm, kReadBackToleranceNm) << "point " << p.index;
  ASSERT_TRUE(Settled());
  if (a.code) {
    const std::vector<std::string> codes = CodesFrom(sentAtYes);
    const auto at = std::find(codes.begin(), codes.end(), a.code);
    ASSERT_NE(at, codes.end()) << "the action was not done";
    for (auto it = at; it != codes.end(); ++it) EXPECT_FALSE(ScanCode(*it)) << *it;
  } else {
    EXPECT_TRUE(dialogOpened);
    EXPECT_FALSE(scanRanAtDialog) << "the port dialog opened under a running scan";
  }
}

INSTANTIATE_TEST_SUITE_P(Actions, ScanUnitActionTest, ::testing::ValuesIn(kUnitActions),
                         [](const auto& info) { return std::string(info.param.name); });

// Clear Traces during a long monitor clears its trace for good: the points cleared do not
// come back when the grouping of long runs redraws it; the CSV still has them.
TEST_F(ScanWindowTest, ClearDuringALongMonitorStaysCleared) {
  OpenScan();
  scan->MonitorChoice()->setChecked(true);
  scan->Field(ScanField::Interval)->setText("0.001");
  ASSERT_TRUE(scan->StartRun());
  const std::size_t grouped = ui::kMaxDrawnPoints + 100;
  ASSERT_TRUE(WaitUntil([&] { return scan->LastRunPoints().size() > grouped; }, 60000ms));
  scan->ClearTraces();
  const std::size_t clearedAt = scan->LastRunPoints().size();
  // Past the next regrouping of what is drawn after the clear.
  ASSERT_TRUE(
      WaitUntil([&] { return scan->LastRunPoints().size() > clearedAt + grouped; }, 60000ms));
  scan->StopAndJoin();
  const std::vector<QPointF> drawn = TracePoints();
  ASSERT_FALSE(drawn.empty());
  EXPECT_GE(drawn.front().x(), scan->LastRunPoints()[clearedAt].seconds)
      << "points from before the clear are drawn again";
  const QString csv = QString::fromStdString(scan->CsvText());
  EXPECT_EQ(csv.count('\n'), static_cast<qsizetype>(scan->LastRunPoints().size() + 1));
}

#ifdef DEZECTL_PATH
// The window's CSV is dezectl's for the same simulated unit and seed: the same points, set
// and read-back wavelengths and averaged powers, line for line (the times of two runs
// differ, so the time column is left out of the comparison).
TEST_F(ScanWindowTest, CsvMatchesDezectlScan) {
  sim::SimOptions o;
  o.link = "COM4";
  o.baud = 921600;
  o.unit.noiseSeed = 7;  // a little noise, the same for the same requests
  o.unit.driftMdbm = 0;  // the drift follows the clock, which two runs do not share
  std::string err;
  ASSERT_TRUE(simulator.Start(o, &err)) << err;
  OpenWindow();
  ConfigureAndLaserOn();
  window->OnPowerScan();
  scan = window->PowerScanWindow();
  SetFields("1320", "1300", "2.5", "0", "3");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds());
  ASSERT_EQ(scan->LastRunPoints().size(), 9u);
  const std::string fromWindow = scan->CsvText();
  app->Close();  // dezectl takes the port for itself

  const CliResult cli = RunCli(
      {"scan", "--start", "1320", "--stop", "1300", "--step", "2.5", "--average", "3", "--csv"});
  ASSERT_EQ(cli.exitCode, 0) << cli.err;
  const std::vector<std::string> a = CsvLinesWithoutTime(fromWindow),
                                 b = CsvLinesWithoutTime(cli.out);
  ASSERT_EQ(a.size(), 10u) << fromWindow;
  EXPECT_EQ(a, b) << "window:\n" << fromWindow << "dezectl:\n" << cli.out;
  EXPECT_EQ(fromWindow.substr(0, fromWindow.find('\n')), cli.out.substr(0, cli.out.find('\n')));
}
#endif

// deze --scan: the scan window opens together with the main window.
TEST_F(ScanWindowTest, OpensAtStartWhenAsked) {
  app->m_openScanAtStart = true;
  bool seen = false;
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, [&, poll] {
    ui::CZudu_DemoDlg* main = app->m_pMainWnd.data();
    if (!main) return;
    ScanWindow* s = main->PowerScanWindow();
    if (s && s->isVisible()) seen = true;
    if (seen || poll->property("ticks").toInt() > 400) {
      poll->stop();
      poll->deleteLater();
      main->OnCloseCancel();
    }
    poll->setProperty("ticks", poll->property("ticks").toInt() + 1);
  });
  poll->start(10);
  EXPECT_FALSE(app->InitInstance());
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace deze::test
