// The main window shown against the simulator on COM4, for the programs that draw the
// README's pictures.
#pragma once

#include <QApplication>
#include <QFileInfo>
#include <QTest>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui_support.h"
#include "ui/scan_window.h"

namespace deze::test {

class ScreenshotRig {
 public:
  // Starts the simulator, then the application and its window; false when either fails.
  bool Start() {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = 921600;
    std::string err;
    if (!m_simulator.Start(o, &err)) {
      std::fprintf(stderr, "simulator: %s\n", err.c_str());
      return false;
    }
    m_app = std::make_unique<CZudu_DemoApp>();
    m_app->Prompter().SetAnswerer([](const ui::ShownBox& b) {
      std::fprintf(stderr, "box: %s\n", b.request.text.c_str());
      return BoxResult::Ok;
    });
    m_window = std::make_unique<ui::CZudu_DemoDlg>(*m_app);
    m_app->m_pMainWnd = m_window.get();
    m_window->StopTimer();
    m_window->show();
    return QTest::qWaitForWindowExposed(m_window.get());
  }
  ui::CZudu_DemoDlg& Window() { return *m_window; }
  // Waits for cond, saying so when it gave up (the picture then shows what there is).
  template <typename F>
  static void Settle(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!WaitUntil(cond, timeout)) std::fprintf(stderr, "gave up waiting\n");
  }
  void Click(int id) {
    QTest::mouseClick(qobject_cast<QAbstractButton*>(m_window->Control(id)), Qt::LeftButton);
  }
  // Sets the COM port (its dialog accepted as it stands) and switches the laser on.
  void PortAndLaserOn() {
    QTimer::singleShot(50, [] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) d->accept();
    });
    Click(res::IDC_SET_COM_PORT);
    m_window->repaint();
    Click(res::IDC_LASER_ON);
    Settle([&] { return m_window->m_laserOn == 1; });
  }
  // The power-scan window opened from the main window at w x h; null when it is not shown.
  ui::ScanWindow* OpenScanWindow(int w, int h) {
    m_window->OnPowerScan();
    ui::ScanWindow* scan = m_window->PowerScanWindow();
    scan->resize(w, h);
    return QTest::qWaitForWindowExposed(scan) ? scan : nullptr;
  }
  sim::Simulator& Simulator() { return m_simulator; }

 private:
  TempConfigHome m_home;
  TempWorkDir m_work;
  sim::Simulator m_simulator;
  std::unique_ptr<CZudu_DemoApp> m_app;         // after the simulator: goes first
  std::unique_ptr<ui::CZudu_DemoDlg> m_window;  // before the application it shows
};

// main() of a picture program: PROGRAM OUT.png, drawn offscreen unless QT_QPA_PLATFORM
// says otherwise; run gets the picture's absolute path and returns the exit status.
inline int ScreenshotMain(int argc, char** argv, int (*run)(const QString& out)) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qapp(argc, argv);
  std::setlocale(LC_NUMERIC, "C");
  return run(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath());
}

}  // namespace deze::test
