// The main window shown against the simulator on COM4, for the programs that draw the
// README's pictures.
#pragma once

#include <QTest>
#include <cstdio>
#include <memory>
#include <string>

#include "gui_support.h"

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
  sim::Simulator& Simulator() { return m_simulator; }

 private:
  TempConfigHome m_home;
  TempWorkDir m_work;
  sim::Simulator m_simulator;
  std::unique_ptr<CZudu_DemoApp> m_app;         // after the simulator: goes first
  std::unique_ptr<ui::CZudu_DemoDlg> m_window;  // before the application it shows
};

}  // namespace deze::test
