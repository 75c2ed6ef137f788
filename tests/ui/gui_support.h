// Window test support: the application object with recorded message boxes, the real main
// window shown offscreen in a private working directory, the simulator linked as COM4, and
// waiting on conditions with a deadline while the event loop runs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/zudu_demo_app.h"
#include "pty_peer.h"
#include "res/resource.h"
#include "simulator.h"
#include "temp_files.h"
#include "ui/com_port_dialog.h"
#include "ui/main_window.h"

namespace deze::test {

// Makes w the active window and waits until it is (false at the deadline). Keys move the
// focus and reach shortcuts only in the active window, and a loaded machine may show a
// dialog a moment before activating it, or hand the activation back to the window shown
// before it: the activation is asked for again until it holds.
inline bool ActivateAndWait(QWidget* w, int timeoutMs = 5000) {
  return QTest::qWaitFor(
      [w] {
        if (QApplication::activeWindow() != w) w->activateWindow();
        return QApplication::activeWindow() == w;
      },
      timeoutMs);
}

using namespace std::chrono_literals;

inline sim::TimePoint In(std::chrono::milliseconds ms) { return sim::Clock::now() + ms; }

// A CSV's lines without their last field: two runs' CSVs compared with the time column aside.
inline std::vector<std::string> CsvLinesWithoutTime(const std::string& csv) {
  std::vector<std::string> rows;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) rows.push_back(line.substr(0, line.rfind(',')));
  return rows;
}

// Runs the event loop until cond() holds or the timeout passes; returns cond().
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    QTest::qWait(5);
  }
  return true;
}

// Ends d with a failure if it is still open after five seconds: a key that went astray then
// fails the test instead of leaving it in d's modal loop for good. Only the latest call
// counts, as one dialog may be opened again.
inline void RejectIfStillOpen(QDialog* d) {
  static int rounds = 0;
  const int round = ++rounds;
  QTimer::singleShot(5000, d, [d, round] {
    if (round != rounds || !d->isVisible()) return;
    ADD_FAILURE() << "the dialog is still open";
    d->reject();
  });
}

struct SeenBox {
  ui::ShownBox box;
  int msgBoxOpen = 0;     // the transaction flag while the box was open
  int statusBoxOpen = 0;  // the window's status-box flag while it was open
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = std::make_unique<CZudu_DemoApp>();
    app->Prompter().SetAnswerer([this](const ui::ShownBox& b) {
      SeenBox seen{b, app->m_mainLink.Boxes().Count(), window ? window->m_statusBoxOpen : 0};
      boxes.push_back(seen);
      if (whileBoxOpen) whileBoxOpen(b);
      return b.request.buttons == BoxButtons::YesNo ? yesNoAnswer : BoxResult::Ok;
    });
  }

  void TearDown() override {
    if (window) window->StopTimer();
    window.reset();
    app.reset();
    simulator.Stop();
  }

  // Starts the simulated unit, linked as COM4 in the private config home.
  void StartSimulator(int baud = 921600) {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = baud;
    o.unit.fixedPower = true;  // the window's readings are checked against a flat 6 dBm
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
  }

  // Creates and shows the main window. The 1000 ms timer is stopped unless asked for:
  // tests call OnTimerTick themselves.
  void OpenWindow(bool keepTimer = false) {
    window = std::make_unique<ui::CZudu_DemoDlg>(*app);
    app->m_pMainWnd = window.get();
    if (!keepTimer) window->StopTimer();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }

  QWidget* W(int id) const { return window->Control(id); }
  QLineEdit* Edit(int id) const { return qobject_cast<QLineEdit*>(W(id)); }
  QAbstractButton* Button(int id) const { return qobject_cast<QAbstractButton*>(W(id)); }
  QString EditText(int id) const { return Edit(id)->text(); }

  void Click(int id) { QTest::mouseClick(Button(id), Qt::LeftButton); }

  // Runs fn on the next modal dialog that opens (other than the main window), while the
  // code that opened it waits in its modal loop.
  void OnNextModal(std::function<void(QDialog*)> fn) {
    auto* timer = new QTimer(qApp);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    QObject::connect(timer, &QTimer::timeout, [timer, fn, deadline, this] {
      auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (d && d != window.get() && d->isVisible()) {
        timer->stop();
        timer->deleteLater();
        fn(d);
      } else if (std::chrono::steady_clock::now() > deadline) {
        timer->stop();
        timer->deleteLater();
        ADD_FAILURE() << "no modal dialog opened";
      }
    });
    timer->start(5);
  }

  // Set COM Port with the dialog's settings as they are (OK).
  void SetComPort() {
    OnNextModal([](QDialog* d) { d->accept(); });
    Click(res::IDC_SET_COM_PORT);
  }

  // Set COM Port, then Set DEZE ON, and wait until the unit's answer has arrived.
  void ConfigureAndLaserOn() {
    SetComPort();
    ASSERT_EQ(window->m_portConfigured, 1);
    window->repaint();
    Click(res::IDC_LASER_ON);
    ASSERT_TRUE(WaitUntil([&] { return window->m_laserOn == 1; }));
  }

  // Waits until every answer so far has been taken and dispatched.
  bool Settled() {
    return WaitUntil([&] { return app->m_mainLink.m_answerPending.load() == 0; });
  }

  // Serial receive threads of this process (they name themselves "deze-rx").
  static int ReceiveThreads() {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      n += name == "deze-rx";
    }
    return n;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> t;
    for (const SeenBox& b : boxes) t.push_back(b.box.request.text);
    return t;
  }

  std::vector<std::string> RequestCodes() const {
    std::vector<std::string> out;
    for (const Bytes& r : simulator.Requests()) out.push_back(CodeOf(r.data(), r.size()));
    return out;
  }

  std::vector<std::string> ListLines() const {
    std::vector<std::string> lines;
    for (int i = 0; i < window->m_infoList->count(); ++i)
      lines.push_back(window->m_infoList->item(i)->text().toStdString());
    return lines;
  }

  TempConfigHome home;
  TempWorkDir work;
  sim::Simulator simulator;
  std::unique_ptr<CZudu_DemoApp> app;
  std::unique_ptr<ui::CZudu_DemoDlg> window;
  std::vector<SeenBox> boxes;
  std::function<void(const ui::ShownBox&)> whileBoxOpen;
  BoxResult yesNoAnswer = BoxResult::Yes;  // the answer to every Yes/No box
};

}  // namespace deze::test
