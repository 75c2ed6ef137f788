// What the main window needs from the application that runs it: the session (the one owner
// of the link), the main window's own rules around it (MainWindowLink), the prompter, the
// firmware download and the COM port dialog. The application object implements it; the
// window knows nothing else of the application.
#pragma once

#include "ops/firmware_download.h"
#include "session/device_session.h"
#include "window_logic/main_window_link.h"

namespace deze::ui {

class CComPort;
class QtPrompter;

// The application's title: the caption of the validation boxes.
constexpr const char* kAppTitle = "DEZE_Demo";

class WindowHost : public DeviceSession {
 public:
  using DeviceSession::DeviceSession;

  virtual QtPrompter& Prompter() = 0;
  virtual FirmwareDownload& Firmware() = 0;
  virtual CComPort& ComPortDialog() = 0;
  // The close handlers: tell a running download to stop, without waiting.
  virtual void SignalFirmwareStop() = 0;
  // Before the window or the link go away: stop the download worker and wait for it.
  virtual void StopFirmwareAndWait() = 0;

  // The main window's requests and frames. The scan window sends through the session itself.
  MainWindowLink m_mainLink{*this};
};

}  // namespace deze::ui
