// The application object: owns the serial port, the line settings and the flags shared with
// the receive thread (through DeviceSession), the COM port dialog and the prompter, and
// runs the main window modally. The receive thread's answer notification becomes a queued
// call of the main window's OnAnswerNotify on the user-interface thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "ops/firmware_download.h"
#include "protocol/device_session.h"
#include "ui/qt_prompter.h"

namespace deze::ui {
class CZudu_DemoDlg;
class CComPort;
}  // namespace deze::ui

namespace deze {

// The application's title: the caption of the validation boxes.
constexpr const char* kAppTitle = "DEZE_Demo";

namespace detail {
// Built before DeviceSession, which keeps a reference to the prompter.
struct PrompterOwner {
  ui::QtPrompter m_qtPrompter;
};
}  // namespace detail

class CZudu_DemoApp : private detail::PrompterOwner, public DeviceSession {
 public:
  // Needs the QApplication to exist.
  CZudu_DemoApp();
  ~CZudu_DemoApp() override;
  CZudu_DemoApp(const CZudu_DemoApp&) = delete;
  CZudu_DemoApp& operator=(const CZudu_DemoApp&) = delete;

  // Start-up: runs the main window modally. Always false: the program ends when the
  // window closes, with no message loop of its own afterwards.
  bool InitInstance();

  ui::QtPrompter& Prompter() { return m_qtPrompter; }

  // The close handlers: tell a running download to stop, without waiting.
  void SignalFirmwareStop() { m_fw.RequestStop(); }
  // Whether a firmware download is under way (the answer dispatcher asks).
  bool FirmwareDownloadActive() const { return m_fw.m_fwDownloadActive.load() != 0; }
  // Before the window or the link go away: stop the download worker and wait for it. A box
  // it waits on is released first, so this cannot deadlock on the user-interface thread.
  void StopFirmwareAndWait();

  // The firmware download state and its worker.
  FirmwareDownload m_fw{*this};

  std::unique_ptr<ui::CComPort> m_comPortDlg;
  // The main window while it exists; answer notifications go to it.
  QPointer<ui::CZudu_DemoDlg> m_pMainWnd;

 private:
  // Lives on the user-interface thread; the receive thread queues calls on it.
  QObject m_wakeTarget;
};

}  // namespace deze
