// Renders the main window after a few operations against the simulator into a PNG, for
// the README: gui_screenshot OUT.png
#include <QApplication>
#include <QFileInfo>
#include <QPixmap>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "gui_support.h"

namespace {

using namespace deze;
using namespace deze::res;
using namespace std::chrono_literals;

// Returns 0 once the PNG is saved, 1 if the simulator does not start, the window is not exposed or
// the save fails. A wait that times out only prints a line, and the picture is still taken.
int Run(const QString& out) {
  test::TempConfigHome home;
  test::TempWorkDir work;
  sim::Simulator simulator;
  sim::SimOptions o;
  o.link = "COM4";
  o.baud = 921600;
  std::string err;
  if (!simulator.Start(o, &err)) {
    std::fprintf(stderr, "simulator: %s\n", err.c_str());
    return 1;
  }
  CZudu_DemoApp app;
  // Answers each box at once and logs its text, so none holds up the run.
  app.Prompter().SetAnswerer([](const ui::ShownBox& b) {
    std::fprintf(stderr, "box: %s\n", b.request.text.c_str());
    return BoxResult::Ok;
  });
  ui::CZudu_DemoDlg window(app);
  app.m_pMainWnd = &window;
  window.StopTimer();
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;

  auto click = [&](int id) {
    QTest::mouseClick(qobject_cast<QAbstractButton*>(window.Control(id)), Qt::LeftButton);
  };
  auto settle = [&](auto cond) {
    if (!test::WaitUntil(cond, 5000ms)) std::fprintf(stderr, "gave up waiting\n");
  };
  // Queued before the click because the dialog's modal loop keeps click() from returning; the
  // timer fires inside that loop and accepts the dialog.
  QTimer::singleShot(50, [] {
    if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->accept();
  });
  click(IDC_SET_COM_PORT);
  window.repaint();
  click(IDC_LASER_ON);
  settle([&] { return window.m_laserOn == 1; });
  qobject_cast<QLineEdit*>(window.Control(IDC_TARGET_WL))->setText("1310.55");
  click(IDC_SET_WL);
  // The bound sits just under the requested 1310.55, so a rounded reading still passes.
  settle([&] { return window.m_currentWlNm > 1310.5; });
  click(IDC_READ_POWER);
  settle([&] { return window.m_powerDbm > -60.0f; });
  click(IDC_READ_INFO);
  settle([&] { return window.m_infoList->count() == 8; });
  click(IDC_MODE_CONTINUOUS);
  window.repaint();
  // Lets queued events and repaints run before the grab.
  QTest::qWait(50);
  const bool ok = window.grab().save(out);
  window.StopTimer();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  // Must precede QApplication, which reads it; the 0 keeps a value already set.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qapp(argc, argv);
  // After QApplication, whose constructor takes the locale from the environment: decimals keep
  // their point.
  std::setlocale(LC_NUMERIC, "C");
  // The run happens in a working directory of its own.
  return Run(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
}
