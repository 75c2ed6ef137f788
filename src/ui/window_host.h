// What the main window needs from the application that runs it: the session (the one owner
// of the link), the prompter, the firmware download, the COM port dialog and the frames
// the receive thread hands over. The application object implements it; the window knows
// nothing else of the application.
#pragma once

#include <optional>

#include "ops/firmware_download.h"
#include "session/device_session.h"
#include "window_logic/scan_logic.h"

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
  // Takes and clears the answer-pending flag (the window's handler of the wake-up).
  virtual bool TakeAnswerPending() = 0;
  // The frame received last, handed over once: empty when it has been taken already.
  virtual std::optional<RxFrame> TakeFrame() = 0;
  // The close handlers: tell a running download to stop, without waiting.
  virtual void SignalFirmwareStop() = 0;
  // Before the window or the link go away: stop the download worker and wait for it.
  virtual void StopFirmwareAndWait() = 0;

  // The power scan's answers, kept off the frame sink's way to the main window.
  ScanAnswerFilter m_scanAnswers;
};

}  // namespace deze::ui
