// Renders the main window after a few operations against the simulator into a PNG, for
// the README: gui_screenshot OUT.png
#include <QApplication>
#include <QFileInfo>
#include <QPixmap>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "screenshot_rig.h"

namespace {

using namespace deze;
using namespace deze::res;
using namespace std::chrono_literals;

int Run(const QString& out) {
  test::ScreenshotRig rig;
  if (!rig.Start()) return 1;
  ui::CZudu_DemoDlg& window = rig.Window();

  auto click = [&](int id) {
    QTest::mouseClick(qobject_cast<QAbstractButton*>(window.Control(id)), Qt::LeftButton);
  };
  // A condition still false after 5 s only prints a message; the run carries on and can still save
  // an image and return 0.
  auto settle = [&](auto cond) {
    if (!test::WaitUntil(cond, 5000ms)) std::fprintf(stderr, "gave up waiting\n");
  };
  // Armed before the click below, since a modal dialog's own event loop would hold that click
  // until something accepts the dialog.
  QTimer::singleShot(50, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->accept();
  });
  click(IDC_SET_COM_PORT);
  window.repaint();
  click(IDC_LASER_ON);
  settle([&] { return window.m_laserOn == 1; });
  qobject_cast<QLineEdit*>(window.Control(IDC_TARGET_WL))->setText("1310.55");
  click(IDC_SET_WL);
  // The bound sits 0.05 nm under the requested 1310.55, so the reading need not match exactly.
  settle([&] { return window.m_currentWlNm > 1310.5; });
  click(IDC_READ_POWER);
  settle([&] { return window.m_powerDbm > -60.0f; });
  click(IDC_READ_INFO);
  // Needs exactly 8 rows; a longer list would wait out the timeout.
  settle([&] { return window.m_infoList->count() == 8; });
  click(IDC_MODE_CONTINUOUS);
  window.repaint();
  // Keeps events running so pending updates reach the window before the grab.
  QTest::qWait(50);
  const bool ok = window.grab().save(out);
  window.StopTimer();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return deze::test::ScreenshotMain(argc, argv, Run); }
