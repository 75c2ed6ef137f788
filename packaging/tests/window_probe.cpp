// Loaded into an installed `deze` with LD_PRELOAD (packaging/check-package.sh): once the main
// window is up it presses Set COM Port and takes the dialog as it is, presses Read DEZE
// Information, waits for the unit's answer in the list, prints the list and closes the window
// as CLOSE does (which writes DEZE.ini).
// A message box, or no answer within DEZE_PROBE_SECONDS (default 30), ends the program with
// exit status 1 and the reason on stderr. Nothing here is linked into the program itself.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "res/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
T* Control(QWidget* window, int id) {
  return window ? window->findChild<T*>(QString::number(id)) : nullptr;
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "window probe: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

QStringList ListLines(QListWidget* list) {
  QStringList lines;
  for (int i = 0; list && i < list->count(); ++i) lines << list->item(i)->text();
  return lines;
}

class Probe : public QObject {
 public:
  Probe() : QObject(qApp) {
    const char* seconds = std::getenv("DEZE_PROBE_SECONDS");
    m_deadline = Clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 30);
    connect(&m_tick, &QTimer::timeout, this, &Probe::Tick);
    m_tick.start(10);
  }

 private:
  enum class Step { FindWindow, AcceptPortDialog, ReadInfo, WaitForAnswer, Closing };

  // Clicks from the event loop, not from inside this tick: a click may open a modal loop.
  static void ClickLater(QAbstractButton* b) { QTimer::singleShot(0, b, &QAbstractButton::click); }

  void Tick() {
    if (Clock::now() > m_deadline) Fail("gave up waiting at step " + std::to_string(int(m_step)));
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* box = qobject_cast<QMessageBox*>(modal); box && box->isVisible())
      Fail("message box: " + box->text().toStdString());

    switch (m_step) {
      case Step::FindWindow:
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* setPort = Control<QAbstractButton>(w, deze::res::IDC_SET_COM_PORT);
          if (setPort && w->isVisible() && setPort->isEnabled()) {
            m_window = w;
            ClickLater(setPort);
            m_step = Step::AcceptPortDialog;
          }
        }
        return;
      case Step::AcceptPortDialog:
        if (auto* d = qobject_cast<QDialog*>(modal); d && d != m_window && d->isVisible()) {
          d->accept();
          m_step = Step::ReadInfo;
        }
        return;
      case Step::ReadInfo: {
        auto* readInfo = Control<QAbstractButton>(m_window, deze::res::IDC_READ_INFO);
        if (modal == m_window && readInfo && readInfo->isEnabled()) {
          m_before = ListLines(Control<QListWidget>(m_window, deze::res::IDC_INFO_LIST));
          ClickLater(readInfo);
          m_step = Step::WaitForAnswer;
        }
        return;
      }
      case Step::WaitForAnswer: {
        const QStringList lines = ListLines(Control<QListWidget>(m_window, deze::res::IDC_INFO_LIST));
        if (lines.isEmpty() || lines == m_before) return;
        std::printf("%s\n", qPrintable(lines.join(QLatin1Char('\n'))));
        std::fflush(stdout);
        m_step = Step::Closing;
        if (auto* d = qobject_cast<QDialog*>(m_window.data())) QTimer::singleShot(0, d, &QDialog::accept);
        return;
      }
      case Step::Closing:
        return;
    }
  }

  QTimer m_tick;
  Clock::time_point m_deadline;
  Step m_step = Step::FindWindow;
  QPointer<QWidget> m_window;
  QStringList m_before;
};

void StartProbe() { new Probe; }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartProbe)
