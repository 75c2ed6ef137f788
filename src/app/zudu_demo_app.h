// The application object: owns the link (through DeviceSession), the line settings, the
// COM port dialog and the prompter, and runs the main window modally. Each frame the
// receive thread hands over is kept here, and its notification becomes a queued call of
// the main window's OnAnswerNotify on the user-interface thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "ops/firmware_download.h"
#include "ui/qt_prompter.h"
#include "ui/window_host.h"

namespace deze::ui {
class CZudu_DemoDlg;
class CComPort;
}  // namespace deze::ui

namespace deze {

using ui::kAppTitle;

class CZudu_DemoApp : public ui::WindowHost {
 public:
  // Needs the QApplication to exist.
  CZudu_DemoApp();
  ~CZudu_DemoApp() override;
  CZudu_DemoApp(const CZudu_DemoApp&) = delete;
  CZudu_DemoApp& operator=(const CZudu_DemoApp&) = delete;

  // Start-up: runs the main window modally. Always false: the program ends when the
  // window closes, with no message loop of its own afterwards.
  bool InitInstance();

  ui::QtPrompter& Prompter() override { return m_qtPrompter; }
  FirmwareDownload& Firmware() override { return m_fw; }
  ui::CComPort& ComPortDialog() override { return *m_comPortDlg; }

  // Receive thread: keeps the frame and raises m_answerPending; when it was not raised
  // already, wakes the user-interface thread.
  void NotifyAnswer(const RxFrame& frame);
  // Takes and clears m_answerPending (the window's handler of the wake-up).
  bool TakeAnswerPending() override { return m_answerPending.exchange(0) != 0; }
  // The frame received last, handed over once: empty when it has been taken already.
  std::optional<RxFrame> TakeFrame() override;

  // The close handlers: tell a running download to stop, without waiting.
  void SignalFirmwareStop() override { m_fw.RequestStop(); }
  // Before the window or the link go away: stop the download worker and wait for it. A box
  // it waits on is released first, so this cannot deadlock on the user-interface thread.
  void StopFirmwareAndWait() override;

  FirmwareDownload m_fw{*this};
  std::unique_ptr<ui::CComPort> m_comPortDlg;
  // The main window while it exists; answer notifications go to it.
  QPointer<ui::CZudu_DemoDlg> m_pMainWnd;
  std::atomic<int> m_answerPending{0};
  // Queues the window's answer handler on its own thread; called with the code.
  std::function<void(int)> m_wake;
  // deze --scan: the power-scan window opens with the main window.
  bool m_openScanAtStart = false;

 private:
  ui::QtPrompter m_qtPrompter;
  // Lives on the user-interface thread; the receive thread queues calls on it.
  QObject m_wakeTarget;
  std::mutex m_frameMutex;
  std::optional<RxFrame> m_lastFrame;  // under m_frameMutex
};

}  // namespace deze
