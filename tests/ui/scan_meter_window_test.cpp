// The scan window with a power meter as the detector, against the simulator's meter on
// loopback: the meter test, a notch measured against a reference, a reference that does not
// fit, and the meter's address kept in the settings file.
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <cmath>

#include "gui_support.h"
#include "meter_server.h"
#ifdef DEZECTL_PATH
#include "cli_process.h"
#endif
#include "ops/scan_csv.h"
#include "settings/settings_file.h"
#include "ui/scan_window.h"

namespace deze::test {
namespace {

using ui::ScanField;
using ui::ScanWindow;

class ScanMeterWindowTest : public WindowTest {
 protected:
  void TearDown() override {
    if (scan) {
      scan->StopAndJoin();
      // A test still asking the meter ends with the window.
      delete scan.data();
    }
    meter.Stop();
    WindowTest::TearDown();
  }

  void OpenScan() {
    StartSimulator();
    OpenWindow();
    ConfigureAndLaserOn();
    ASSERT_TRUE(Settled());
    window->OnPowerScan();
    scan = window->PowerScanWindow();
    ASSERT_NE(scan, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(scan));
  }

  // The simulator's meter behind a device ("none", "notch:..."), on a free port, answering
  // in dBm or in W; the window's address field names it.
  void StartMeter(const char* device, sim::MeterFault fault = {}, bool watts = false) {
    meter.Stop();
    sim::MeterConfig c;
    std::string err;
    ASSERT_TRUE(sim::ParseDeviceUnderTest(device, &c.device, &err)) << err;
    c.fault = fault;
    c.watts = watts;
    ASSERT_TRUE(meter.Start("127.0.0.1:0", c, sim::LightOf(simulator), &err)) << err;
    scan->MeterAddressField()->setText(QString("tcp://127.0.0.1:%1").arg(meter.Port()));
  }

  void SetFields(const char* start, const char* stop, const char* step) {
    scan->Field(ScanField::Start)->setText(start);
    scan->Field(ScanField::Stop)->setText(stop);
    scan->Field(ScanField::Step)->setText(step);
    scan->Field(ScanField::Settle)->setText("0");
    scan->Field(ScanField::Averages)->setText("1");
  }

  bool RunEnds(int runs, std::chrono::milliseconds timeout = 60000ms) {
    return WaitUntil([&] { return scan->RunsEnded() >= runs && !scan->Running(); }, timeout);
  }

  std::string Status() const { return scan->StatusText().toStdString(); }

  sim::MeterServer meter;
  QPointer<ScanWindow> scan;
};

// Test asks the meter on a thread of its own: the window goes on handling events while it
// waits, and the status line shows the meter's *IDN? or the failure.
TEST_F(ScanMeterWindowTest, TestShowsTheMetersIdentityOrItsFailure) {
  OpenScan();
  // Unit power chosen: nothing of the meter is enabled.
  EXPECT_TRUE(scan->UnitPowerChoice()->isChecked());
  EXPECT_FALSE(scan->TestMeterButton()->isEnabled());
  EXPECT_FALSE(scan->TakeReferenceButton()->isEnabled());
  scan->MeterChoice()->setChecked(true);
  EXPECT_TRUE(scan->TestMeterButton()->isEnabled());

  // A port nobody listens on: the one a stopped meter left behind.
  StartMeter("none");
  const QString closedPort = scan->MeterAddressField()->text();
  meter.Stop();
  sim::MeterFault silent;
  silent.kind = sim::MeterFault::Kind::Silent;

  struct Case {
    const char* what;
    bool listening;
    sim::MeterFault fault;
    const char* status;  // what the status line starts with
    const char* names;   // and what it contains
  };
  const Case cases[] = {
      {"a meter", true, {}, "Power meter: ", sim::PowerMeterModel::kIdentity},
      {"nobody listening", false, {}, "Power meter test failed: power meter tcp://", "cannot"},
      {"a silent meter", true, silent, "Power meter test failed: power meter tcp://", "no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.listening) {
      StartMeter("none", c.fault);
    } else {
      meter.Stop();
      scan->MeterAddressField()->setText(closedPort);
    }
    const int ended = scan->MeterTestsEnded();
    QTest::mouseClick(scan->TestMeterButton(), Qt::LeftButton);
    ASSERT_TRUE(scan->Testing());
    // One conversation with the meter at a time.
    EXPECT_FALSE(scan->TestMeterButton()->isEnabled());
    EXPECT_FALSE(scan->StartButton()->isEnabled());
    EXPECT_FALSE(scan->TestMeter());
    ASSERT_TRUE(WaitUntil([&] { return scan->MeterTestsEnded() > ended; }, 20000ms));
    EXPECT_EQ(Status().rfind(c.status, 0), 0u) << Status();
    EXPECT_NE(Status().find(c.names), std::string::npos) << Status();
    EXPECT_TRUE(scan->TestMeterButton()->isEnabled());
    EXPECT_TRUE(scan->StartButton()->isEnabled());
  }

  // A malformed address is refused before any thread starts.
  scan->MeterAddressField()->setText("usbtmc0");
  EXPECT_FALSE(scan->TestMeter());
  EXPECT_FALSE(scan->Testing());
  EXPECT_EQ(Status().rfind("Power meter address: ", 0), 0u) << Status();
}

// The query and unit go with the address: enabled with it, after it in the tab order, and
// checked before a test or a run as it is.
TEST_F(ScanMeterWindowTest, QueryAndUnitFieldsEnabledAndChecked) {
  OpenScan();
  QLineEdit* query = scan->MeterQueryField();
  QComboBox* unit = scan->MeterUnitChoice();
  EXPECT_EQ(query->text(), "READ:POW?");
  EXPECT_EQ(unit->currentText(), "dBm");
  EXPECT_FALSE(query->isEnabled());
  EXPECT_FALSE(unit->isEnabled());
  scan->MeterChoice()->setChecked(true);
  EXPECT_TRUE(query->isEnabled());
  EXPECT_TRUE(unit->isEnabled());

  // Address, Test, Query, Unit, then Take Reference.
  std::vector<QWidget*> chain;
  for (QWidget* w = scan->MeterAddressField(); chain.size() < 5; w = w->nextInFocusChain())
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
  const std::vector<QWidget*> want = {scan->MeterAddressField(), scan->TestMeterButton(), query,
                                      unit, scan->TakeReferenceButton()};
  EXPECT_EQ(chain, want);

  StartMeter("none");
  struct Case {
    const char* what;
    QString text;
    const char* status;  // what the status line starts with
  };
  const Case cases[] = {
      {"empty", "  ", "Enter the power meter's query"},
      {"a control byte", "READ:POW?\x1b[2J", "Power meter query: printable ASCII"},
      {"a tab", "READ\tPOW?", "Power meter query: printable ASCII"},
      {"not ASCII", QString::fromUtf8("READ:POW\xc2\xb5?"), "Power meter query: printable ASCII"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    query->setText(c.text);
    // Refused before any thread starts, by a test, a reference and a scan alike.
    scan->UnitPowerChoice()->setFocus();
    EXPECT_FALSE(scan->TestMeter());
    EXPECT_FALSE(scan->Testing());
    EXPECT_EQ(Status().rfind(c.status, 0), 0u) << Status();
    EXPECT_EQ(scan->focusWidget(), query);
    EXPECT_FALSE(scan->TakeReference());
    EXPECT_FALSE(scan->StartRun());
    EXPECT_FALSE(scan->Running());
    EXPECT_EQ(Status().rfind(c.status, 0), 0u) << Status();
  }
  // A bad address is named first: it comes first in the window.
  scan->MeterAddressField()->setText("usbtmc0");
  EXPECT_FALSE(scan->StartRun());
  EXPECT_EQ(Status().rfind("Power meter address: ", 0), 0u) << Status();
  EXPECT_EQ(scan->focusWidget(), scan->MeterAddressField());
  EXPECT_EQ(scan->RunsEnded(), 0);
}

// A meter answering in W, read with the unit W and another query it knows: the same levels
// in dBm as the same meter answering in dBm (its noise repeats for the same points), and the
// CSV names the query and unit used. A query the meter does not know ends the run naming
// the meter and the query.
TEST_F(ScanMeterWindowTest, MeterReadInWattsWithItsOwnQuery) {
  OpenScan();
  scan->MeterChoice()->setChecked(true);
  SetFields("1310.3", "1310.7", "0.1");
  const auto levels = [&] {
    std::vector<double> dbm;
    for (const ScanPoint& p : scan->LastRunPoints()) {
      EXPECT_TRUE(p.meter && !p.meter->noLight);
      dbm.push_back(p.meter ? p.meter->db : 0.0);
    }
    return dbm;
  };

  StartMeter("notch:1310.5:0.2:20");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(1));
  ASSERT_EQ(Status().rfind("Done: 5 points.", 0), 0u) << Status();
  const std::vector<double> inDbm = levels();
  std::string csv = scan->CsvText();
  EXPECT_NE(csv.find("# meter query: READ:POW?\n# meter unit: dBm\n"), std::string::npos) << csv;

  StartMeter("notch:1310.5:0.2:20", {}, true);
  scan->MeterQueryField()->setText(" MEAS:POW? ");
  scan->MeterUnitChoice()->setCurrentText("W");
  ASSERT_EQ(scan->MeterUnitChoice()->currentText(), "W");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(2));
  ASSERT_EQ(Status().rfind("Done: 5 points.", 0), 0u) << Status();
  const std::vector<double> inWatts = levels();
  ASSERT_EQ(inWatts.size(), inDbm.size());
  for (std::size_t i = 0; i < inDbm.size(); ++i)
    EXPECT_NEAR(inWatts[i], inDbm[i], 0.011) << "point " << i;  // the noise is ±5 mdB
  // The notch is there: 20 dB down at its centre against its sides.
  EXPECT_LT(inWatts[2], inWatts[0] - 10.0);
  csv = scan->CsvText();
  EXPECT_NE(csv.find("# meter query: MEAS:POW?\n# meter unit: W\n"), std::string::npos) << csv;

  scan->MeterQueryField()->setText("FOO:POW?");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(3));
  const std::string meterName = "power meter tcp://127.0.0.1:" + std::to_string(meter.Port());
  EXPECT_EQ(Status().rfind("Meter error at point 0: " + meterName + ": ", 0), 0u) << Status();
  EXPECT_NE(Status().find("no answer to FOO:POW?"), std::string::npos) << Status();
}

// A notch (1310.500 nm, FWHM 0.2 nm, 20 dB): a reference with the device out of the path,
// then the device measured against it. The plot shows the transmission in dB, the legend
// names the reference, the status line the meter, and the CSV carries the meter's columns.
TEST_F(ScanMeterWindowTest, NotchMeasuredAgainstAReference) {
  OpenScan();
  scan->MeterChoice()->setChecked(true);
  SetFields("1309.5", "1311.5", "0.02");
  StartMeter("none");
  ASSERT_TRUE(scan->TakeReference());
  ASSERT_TRUE(RunEnds(1));
  ASSERT_TRUE(scan->HaveReference()) << Status();
  EXPECT_NE(Status().find("Reference "), std::string::npos) << Status();
  EXPECT_NE(Status().find(" taken: 101 points."), std::string::npos) << Status();
  EXPECT_NE(Status().find(sim::PowerMeterModel::kIdentity), std::string::npos) << Status();
  ASSERT_EQ(scan->Traces().size(), 1u);
  const QString referenceName = scan->Traces()[0]->name();
  EXPECT_TRUE(referenceName.startsWith("Reference ")) << referenceName.toStdString();
  EXPECT_EQ(scan->YAxisTitle(), QString::fromLatin1(ui::kAxisTransmission));
  EXPECT_TRUE(scan->ClearReferenceButton()->isEnabled());

  StartMeter("notch:1310.5:0.2:20");
  sim::DeviceUnderTest notch;
  std::string err;
  ASSERT_TRUE(sim::ParseDeviceUnderTest("notch:1310.5:0.2:20", &notch, &err));
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(2));
  EXPECT_EQ(Status().rfind("Done: 101 points.", 0), 0u) << Status();
  EXPECT_NE(Status().find(sim::PowerMeterModel::kIdentity), std::string::npos) << Status();
  ASSERT_EQ(scan->Traces().size(), 2u);
  const QString name = scan->Traces()[1]->name();
  EXPECT_TRUE(name.startsWith("2  ") && name.endsWith(" vs " + referenceName))
      << name.toStdString();

  const std::vector<ScanPoint>& pts = scan->LastRunPoints();
  const QList<QPointF> drawn = scan->Traces()[1]->points();
  ASSERT_EQ(pts.size(), 101u);
  ASSERT_EQ(drawn.size(), 101);
  std::size_t deepest = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pts[i].transmission && !pts[i].transmission->noLight);
    EXPECT_DOUBLE_EQ(drawn[static_cast<qsizetype>(i)].y(), pts[i].transmission->db);
    if (pts[i].transmission->db < pts[deepest].transmission->db) deepest = i;
    // The reference takes out everything but the device: the laser's profile, the path.
    EXPECT_NEAR(pts[i].transmission->db, sim::TransmissionDb(notch, pts[i].setNm), 0.1);
  }
  EXPECT_NEAR(pts[deepest].setNm, 1310.5, 0.02);
  EXPECT_NEAR(pts[deepest].transmission->db, -20.0, 0.5);

  const std::string csv = scan->CsvText();
  EXPECT_NE(csv.find(std::string("# meter: ") + sim::PowerMeterModel::kIdentity),
            std::string::npos);
  EXPECT_NE(csv.find("# reference: " + referenceName.toStdString()), std::string::npos);
  EXPECT_NE(csv.find(ScanMeterCsvHeader() + "\n"), std::string::npos);

  // Back to the unit's power: the transmission traces go, the axis is power again.
  scan->ClearReference();
  EXPECT_FALSE(scan->HaveReference());
  scan->UnitPowerChoice()->setChecked(true);
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(3));
  EXPECT_EQ(scan->Traces().size(), 1u);
  EXPECT_EQ(scan->YAxisTitle(), "Power (dBm)");
  EXPECT_EQ(scan->CsvText().rfind(ScanCsvHeader() + "\n", 0), 0u);
}

// A reference taken on other set points refuses the scan with the reason, before anything
// is tuned; the reference stays for a scan that fits.
TEST_F(ScanMeterWindowTest, ReferenceOnOtherPointsRefused) {
  OpenScan();
  scan->MeterChoice()->setChecked(true);
  StartMeter("none");
  SetFields("1309.5", "1310.5", "0.1");
  ASSERT_TRUE(scan->TakeReference());
  ASSERT_TRUE(RunEnds(1));
  ASSERT_TRUE(scan->HaveReference()) << Status();
  const std::size_t traces = scan->Traces().size();

  SetFields("1309.5", "1310.5", "0.05");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(2));
  EXPECT_EQ(Status().rfind("Not started: The reference does not fit this scan: the reference "
                           "has 11 points",
                           0),
            0u)
      << Status();
  EXPECT_EQ(scan->Traces().size(), traces);
  EXPECT_TRUE(scan->HaveReference());
}

// A meter that cannot be reached refuses the scan, naming it; a reference run that fails
// keeps no reference.
TEST_F(ScanMeterWindowTest, UnreachableMeterRefusesTheRunAndKeepsNoReference) {
  OpenScan();
  scan->MeterChoice()->setChecked(true);
  StartMeter("none");
  meter.Stop();
  SetFields("1309.5", "1310.5", "0.1");
  ASSERT_TRUE(scan->TakeReference());
  ASSERT_TRUE(RunEnds(1));
  EXPECT_EQ(Status().rfind("No reference taken. Not started: ", 0), 0u) << Status();
  EXPECT_NE(Status().find(scan->MeterAddressField()->text().toStdString()), std::string::npos)
      << Status();
  EXPECT_FALSE(scan->HaveReference());
  EXPECT_TRUE(scan->Traces().empty());
}

// A meter failing mid-scan ends the run naming the meter and the fault, the points before
// it kept; Stop during a wait for a late meter ends the run at once, not at its time-out.
TEST_F(ScanMeterWindowTest, MeterFaultMidScanAndStopDuringAMeterWait) {
  OpenScan();
  scan->MeterChoice()->setChecked(true);
  SetFields("1309.5", "1310.5", "0.1");
  // Query 1 is *IDN?, query 2 point 0's reading: from query 4 on, point 2 on.
  sim::MeterFault silent, late;
  std::string err;
  ASSERT_TRUE(sim::ParseMeterFault("silent@4", &silent, &err)) << err;
  ASSERT_TRUE(sim::ParseMeterFault("late:20000@4", &late, &err)) << err;

  StartMeter("none", silent);
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(1));
  EXPECT_EQ(Status().rfind("Meter error at point 2: power meter tcp://127.0.0.1:", 0), 0u)
      << Status();
  EXPECT_NE(Status().find("no answer"), std::string::npos) << Status();
  EXPECT_NE(Status().find("(2 points kept)"), std::string::npos) << Status();
  EXPECT_EQ(scan->LastRunPoints().size(), 2u);
  EXPECT_EQ(scan->Traces().back()->count(), 2);

  StartMeter("none", late);
  ASSERT_TRUE(scan->StartRun());
  // The run's own trace (the first one's stays) with its two points.
  ASSERT_TRUE(
      WaitUntil([&] { return scan->Traces().size() == 2 && scan->Traces().back()->count() == 2; }));
  ASSERT_TRUE(scan->Running());
  const auto t0 = std::chrono::steady_clock::now();
  QTest::mouseClick(scan->StopButton(), Qt::LeftButton);
  ASSERT_TRUE(RunEnds(2));
  // The meter's answer time-out is 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  EXPECT_EQ(Status().rfind("Stopped: 2 points kept.", 0), 0u) << Status();
}

// The address, query and unit are saved with the main window's settings on CLOSE and come
// back in the scan window; a saved value that is not a good one leaves its field as it
// opens without one.
TEST_F(ScanMeterWindowTest, MeterFieldsKeptInTheSettingsFile) {
  OpenWindow();
  window->OnPowerScan();
  scan = window->PowerScanWindow();
  scan->MeterAddressField()->setText("tcp://127.0.0.1:5025");
  scan->MeterQueryField()->setText("MEAS:POW?");
  scan->MeterUnitChoice()->setCurrentText("W");
  Click(res::IDC_CLOSE);
  ASSERT_EQ(window->result(), QDialog::Accepted);
  const std::string saved = ReadAll(work.File("DEZE.ini"));
  EXPECT_NE(saved.find("\r\nmeter: tcp://127.0.0.1:5025\r\nmeter-query: MEAS:POW?\r\n"
                       "meter-unit: W\r\n"),
            std::string::npos)
      << saved;

  const std::string lines = "3, 0, 1, 0, 10, 200\r\n1500, 1260, 1340, 5\r\n";
  struct Case {
    const char* what;
    std::string file;
    const char* address;
    const char* query;
    const char* unit;
  };
  const Case cases[] = {
      {"as saved", saved, "tcp://127.0.0.1:5025", "MEAS:POW?", "W"},
      {"control bytes", lines + "meter: \x1b]0;x\a\r\n", "", "READ:POW?", "dBm"},
      {"cut short", lines + "meter", "", "READ:POW?", "dBm"},
      {"a bad query and unit",
       lines + "meter: tcp://h:1\r\nmeter-query: \x1b[2J\r\nmeter-unit: dB\r\n", "tcp://h:1",
       "READ:POW?", "dBm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (scan) delete scan.data();
    window.reset();
    WriteAll(work.File("DEZE.ini"), c.file);
    OpenWindow();
    window->OnPowerScan();
    scan = window->PowerScanWindow();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->MeterAddressField()->text().toStdString(), c.address);
    EXPECT_EQ(scan->MeterQueryField()->text().toStdString(), c.query);
    EXPECT_EQ(scan->MeterUnitChoice()->currentText().toStdString(), c.unit);
  }

  // Back to the defaults: the meter line alone, as an older version wrote it.
  scan->MeterQueryField()->setText("READ:POW?");
  scan->MeterUnitChoice()->setCurrentText("W");
  scan->MeterUnitChoice()->setCurrentText("dBm");
  Click(res::IDC_CLOSE);
  const std::string resaved = ReadAll(work.File("DEZE.ini"));
  ASSERT_NE(resaved.find("\r\nmeter"), std::string::npos) << resaved;
  EXPECT_EQ(resaved.substr(resaved.find("\r\nmeter")), "\r\nmeter: tcp://h:1\r\n") << resaved;
}

#ifdef DEZECTL_PATH
// A meter run's CSV from the window is dezectl's for the same simulated unit and meter,
// line for line with the time column aside: the same points, powers, meter readings (the
// meter's noise repeats for the same tunes) and transmissions, and the same notes.
TEST_F(ScanMeterWindowTest, CsvMatchesDezectlMeterScan) {
  OpenScan();
  scan->MeterChoice()->setChecked(true);
  StartMeter("notch:1310.5:0.2:20");
  SetFields("1310.4", "1310.6", "0.05");
  scan->Field(ScanField::Averages)->setText("3");
  ASSERT_TRUE(scan->StartRun());
  ASSERT_TRUE(RunEnds(1));
  ASSERT_EQ(scan->LastRunPoints().size(), 5u) << Status();
  const std::string fromWindow = scan->CsvText();
  app->Close();  // dezectl takes the port for itself

  const CliResult cli =
      RunCli({"scan", "--start", "1310.4", "--stop", "1310.6", "--step", "0.05", "--average", "3",
              "--meter", "tcp://127.0.0.1:" + std::to_string(meter.Port()), "--csv"});
  ASSERT_EQ(cli.exitCode, 0) << cli.err;
  const std::vector<std::string> a = CsvLinesWithoutTime(fromWindow),
                                 b = CsvLinesWithoutTime(cli.out);
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const std::string& l) { return l[0] != '#'; }), 6)
      << fromWindow;
  EXPECT_EQ(a, b) << "window:\n" << fromWindow << "dezectl:\n" << cli.out;
}
#endif

}  // namespace
}  // namespace deze::test
