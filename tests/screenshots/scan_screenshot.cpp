// Renders the power-scan window after two scans against the simulator into a PNG, for the
// README: deze_scan_screenshot OUT.png. The first scan shows the simulated gain profile,
// the second the same range after Scan Power Reference has levelled it; the cross-hair
// reads out a point of the first.
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QFileInfo>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QPixmap>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "screenshot_rig.h"
#include "ui/scan_window.h"

namespace {

using namespace deze;
using namespace deze::res;
using namespace std::chrono_literals;

int Run(const QString& out) {
  test::ScreenshotRig rig;
  if (!rig.Start()) return 1;
  ui::CZudu_DemoDlg& window = rig.Window();
  const auto settle = [](auto cond, std::chrono::milliseconds t = 10000ms) {
    test::ScreenshotRig::Settle(cond, t);
  };
  const auto click = [&](int id) { rig.Click(id); };
  rig.PortAndLaserOn();
  ui::ScanWindow* scan = rig.OpenScanWindow(960, 600);
  if (!scan) return 1;
  scan->Field(ui::ScanField::Start)->setText("1260");
  scan->Field(ui::ScanField::Stop)->setText("1360");
  scan->Field(ui::ScanField::Step)->setText("1");
  scan->Field(ui::ScanField::Settle)->setText("0");
  scan->Field(ui::ScanField::Averages)->setText("2");
  const auto runScan = [&](int runs) {
    scan->StartRun();
    settle([&] { return scan->RunsEnded() == runs; }, 60000ms);
  };
  runScan(1);
  // Scan Power Reference: the unit levels its output; the main window lists its answer.
  const int lines = window.m_infoList->count();
  click(IDC_SCAN_POWER_REF);
  settle([&] { return window.m_infoList->count() > lines; });
  runScan(2);

  // The cross-hair on the first trace's 31st point (1290 nm).
  const QPointF value = scan->Traces().at(0)->points().at(30);
  QChart* chart = scan->Chart();
  const QPoint at = scan->ChartView()->mapFromScene(chart->mapToScene(chart->mapToPosition(value)));
  scan->ShowNearest(at);
  scan->repaint();
  QTest::qWait(100);
  const bool ok = scan->grab().save(out);
  scan->StopAndJoin();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return deze::test::ScreenshotMain(argc, argv, Run); }
