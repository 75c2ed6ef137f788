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
#include <QValueAxis>

#include "gui_support.h"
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
  ASSERT_EQ(scan->Traces().size(), 1u);
  ASSERT_TRUE(WaitUntil([&] {
    seenWhileRunning = scan->Running() ? static_cast<int>(scan->Traces()[0]->count()) : -1;
    return seenWhileRunning >= 2 || seenWhileRunning < 0;
  }));
  EXPECT_GE(seenWhileRunning, 2) << "no point drawn before the run ended";
  ASSERT_TRUE(RunEnds());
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
  // The legend names the trace by its start time; the axes carry their units.
  EXPECT_TRUE(QTime::fromString(scan->Traces()[0]->name(), "HH:mm:ss").isValid());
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
  ASSERT_TRUE(WaitUntil([&] { return scan->Traces()[0]->count() >= 2; }));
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
  ASSERT_TRUE(WaitUntil([&] { return scan->Traces()[0]->count() >= 1; }));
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

// The main window's Read DEZE WL during a scan waits its turn and is answered into the main
// window; the scan goes on to its end.
TEST_F(ScanWindowTest, MainWindowReadWlAnsweredDuringAScan) {
  OpenScan();
  SetFields("1300", "1320", "1", "60");  // 21 points, over a second
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(WaitUntil([&] { return scan->Traces()[0]->count() >= 2; }));
  window->m_wlReadText.clear();
  window->m_currentWlNm = 0.0;
  Click(IDC_READ_WL);
  ASSERT_TRUE(WaitUntil([&] { return window->m_currentWlNm != 0.0; }));
  EXPECT_TRUE(scan->Running()) << "the check came too late to be during the scan";
  EXPECT_GE(window->m_currentWlNm, 1300.0);
  EXPECT_LE(window->m_currentWlNm, 1320.0);
  EXPECT_FALSE(window->m_wlReadText.empty());
  ASSERT_TRUE(RunEnds());
  EXPECT_TRUE(scan->StatusText().startsWith("Done")) << scan->StatusText().toStdString();
  EXPECT_EQ(scan->LastRunPoints().size(), 21u);
  EXPECT_TRUE(boxes.empty()) << BoxTexts().front();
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

  scan->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scan));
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
  scan->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(scan));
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
  ASSERT_TRUE(WaitUntil([&] { return scan->Traces()[0]->count() >= 3; }));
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
  const auto withoutTime = [](const std::string& csv) {
    std::vector<std::string> rows;
    std::istringstream in(csv);
    for (std::string line; std::getline(in, line);) rows.push_back(line.substr(0, line.rfind(',')));
    return rows;
  };
  const std::vector<std::string> a = withoutTime(fromWindow), b = withoutTime(cli.out);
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
