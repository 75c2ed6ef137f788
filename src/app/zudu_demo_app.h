// The application object: owns the link (through DeviceSession), the line settings, the
// COM port dialog and the prompter, and runs the main window modally. The main window's
// frames are handed over in its MainWindowLink, whose wake-up becomes a queued call of the
// main window's OnAnswerNotify on the user-interface thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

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

  // The close handlers: tell a running download to stop, without waiting.
  void SignalFirmwareStop() override { m_fw.RequestStop(); }
  // Before the window or the link go away: stop the download worker and wait for it. A box
  // it waits on is released first, so this cannot deadlock on the user-interface thread.
  void StopFirmwareAndWait() override;

  FirmwareDownload m_fw{*this};
  std::unique_ptr<ui::CComPort> m_comPortDlg;
  // The main window while it exists; answer notifications go to it.
  QPointer<ui::CZudu_DemoDlg> m_pMainWnd;
  // deze --scan: the power-scan window opens with the main window.
  bool m_openScanAtStart = false;

 private:
  ui::QtPrompter m_qtPrompter;
  // Lives on the user-interface thread; the receive thread queues calls on it.
  QObject m_wakeTarget;
};

}  // namespace deze
