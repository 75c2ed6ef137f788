#include "app/zudu_demo_app.h"

#include <QTimer>

#include "ui/com_port_dialog.h"
#include "ui/dialog_builder.h"
#include "ui/main_window.h"

namespace deze {

CZudu_DemoApp::CZudu_DemoApp() {
  ui::InstallFontSubstitutions();
  m_comPortDlg = std::make_unique<ui::CComPort>();
  // Runs on the receive thread after m_answerPending has been raised: queue the window's
  // handler on the user-interface thread and return at once.
  m_wake = [this](int code) {
    QMetaObject::invokeMethod(
        &m_wakeTarget,
        [this, code] {
          if (m_pMainWnd) {
            m_pMainWnd->OnAnswerNotify(code);
          } else {
            TakeAnswerPending();  // no window to tell; keep later answers coming
          }
        },
        Qt::QueuedConnection);
  };
  SetFrameSink([this](const RxFrame& f) { NotifyAnswer(f); });
  // The device vanished (adapter pulled): let the window say so.
  SetLostHook([this](const OsError&) {
    QMetaObject::invokeMethod(
        &m_wakeTarget,
        [this] {
          if (m_pMainWnd) m_pMainWnd->UpdateLinkState();
        },
        Qt::QueuedConnection);
  });
}

CZudu_DemoApp::~CZudu_DemoApp() {
  StopFirmwareAndWait();
  // Stop the receive thread before the wake-up target goes away.
  Close();
  m_wake = nullptr;
  m_qtPrompter.CancelPending();
}

void CZudu_DemoApp::NotifyAnswer(const RxFrame& frame) {
  // The scan window's answers are its own: the main window neither shows nor keeps them.
  if (m_scanAnswers.Owns(frame)) return;
  {
    std::lock_guard<std::mutex> lock(m_frameMutex);
    m_lastFrame = frame;
  }
  // The flag goes up before the wake-up is queued. While a wake-up is already on its way
  // another one would find the flag taken and do nothing, so it is not queued: that one
  // dispatches the frame received last.
  if (m_answerPending.exchange(1) == 0 && m_wake) m_wake(frame.notifyCode);
}

std::optional<RxFrame> CZudu_DemoApp::TakeFrame() {
  std::lock_guard<std::mutex> lock(m_frameMutex);
  std::optional<RxFrame> f = std::move(m_lastFrame);
  m_lastFrame.reset();
  return f;
}

void CZudu_DemoApp::StopFirmwareAndWait() {
  m_fw.RequestStop();
  if (m_fw.Running()) m_qtPrompter.CancelPending();
  m_fw.Join();
}

bool CZudu_DemoApp::InitInstance() {
  {
    ui::CZudu_DemoDlg dlg(*this);
    m_pMainWnd = &dlg;
    if (m_openScanAtStart) QTimer::singleShot(0, &dlg, [&dlg] { dlg.OnPowerScan(); });
    dlg.DoModal();
    m_pMainWnd = nullptr;
  }
  return false;
}

}  // namespace deze
