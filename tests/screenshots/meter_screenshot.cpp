// Renders the power-scan window after a device's spectrum was measured with the simulator's
// power meter into a PNG, for the README: deze_meter_screenshot OUT.png. A reference is
// taken with no device in the path, then a notch (1310.500 nm, FWHM 0.2 nm, 20 dB) is
// measured against it; the cross-hair reads out the bottom of the dip.
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QFileInfo>
#include <QLineEdit>
#include <QLineSeries>
#include <QRadioButton>
#include <QTest>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "meter_server.h"
#include "screenshot_rig.h"
#include "ui/scan_window.h"

namespace {

using namespace deze;
using namespace deze::res;
using namespace std::chrono_literals;

int Run(const QString& out) {
  test::ScreenshotRig rig;
  if (!rig.Start()) return 1;
  rig.PortAndLaserOn();
  ui::ScanWindow* scan = rig.OpenScanWindow(1100, 640);
  if (!scan) return 1;
  const auto settle = [](auto cond) { test::ScreenshotRig::Settle(cond, 120000ms); };
  scan->Field(ui::ScanField::Start)->setText("1309.5");
  scan->Field(ui::ScanField::Stop)->setText("1311.5");
  scan->Field(ui::ScanField::Step)->setText("0.01");
  scan->Field(ui::ScanField::Settle)->setText("0");
  scan->Field(ui::ScanField::Averages)->setText("1");
  scan->MeterChoice()->setChecked(true);

  // The meter behind a device: first none (the reference), then the notch.
  sim::MeterServer meter;
  const auto meterBehind = [&](const char* device) {
    meter.Stop();
    sim::MeterConfig c;
    std::string err;
    if (!sim::ParseDeviceUnderTest(device, &c.device, &err) ||
        !meter.Start("127.0.0.1:0", c, sim::LightOf(rig.Simulator()), &err)) {
      std::fprintf(stderr, "meter: %s\n", err.c_str());
      return false;
    }
    scan->MeterAddressField()->setText(QString("tcp://127.0.0.1:%1").arg(meter.Port()));
    return true;
  };
  if (!meterBehind("none")) return 1;
  scan->TakeReference();
  settle([&] { return scan->RunsEnded() == 1; });
  if (!scan->HaveReference()) {
    std::fprintf(stderr, "%s\n", scan->StatusText().toStdString().c_str());
    return 1;
  }
  if (!meterBehind("notch:1310.5:0.2:20")) return 1;
  scan->StartRun();
  settle([&] { return scan->RunsEnded() == 2; });
  std::fprintf(stderr, "%s\n", scan->StatusText().toStdString().c_str());

  // The cross-hair on the deepest point of the notch.
  const QList<QPointF> pts = scan->Traces().back()->points();
  if (pts.isEmpty()) return 1;
  const QPointF value = *std::min_element(
      pts.begin(), pts.end(), [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
  QChart* chart = scan->Chart();
  const QPoint at = scan->ChartView()->mapFromScene(chart->mapToScene(chart->mapToPosition(value)));
  scan->ShowNearest(at);
  scan->repaint();
  QTest::qWait(100);
  std::fprintf(stderr, "%s\n", scan->ReadoutText().toStdString().c_str());
  // The dip's width where it takes half the light it takes at its bottom (in linear power:
  // its full width at half maximum), between the first and last points at or below that
  // level, for the README's text.
  const double half = 10.0 * std::log10((1.0 + std::pow(10.0, value.y() / 10.0)) / 2.0);
  const auto first =
      std::find_if(pts.begin(), pts.end(), [&](const QPointF& p) { return p.y() <= half; });
  const auto last =
      std::find_if(pts.rbegin(), pts.rend(), [&](const QPointF& p) { return p.y() <= half; });
  if (first != pts.end())
    std::fprintf(stderr, "at or below %.2f dB: %.3f to %.3f nm (%.3f nm)\n", half, first->x(),
                 last->x(), last->x() - first->x());
  const bool ok = scan->grab().save(out);
  scan->StopAndJoin();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return deze::test::ScreenshotMain(argc, argv, Run); }
