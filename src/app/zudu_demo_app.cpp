#include "app/zudu_demo_app.h"

#include <QTimer>

#include "ui/com_port_dialog.h"
#include "ui/dialog_builder.h"
#include "ui/main_window.h"

namespace deze {

CZudu_DemoApp::CZudu_DemoApp() {
  ui::InstallFontSubstitutions();
  m_comPortDlg = std::make_unique<ui::CComPort>();
  // Runs on the receive thread or a requesting thread after the pending flag has been
  // raised: queue the window's handler on the user-interface thread and return at once.
  m_mainLink.m_wake = [this](int code) {
    QMetaObject::invokeMethod(
        &m_wakeTarget,
        [this, code] {
          if (m_pMainWnd) {
            m_pMainWnd->OnAnswerNotify(code);
          } else {
            m_mainLink.TakeAnswerPending();  // no window to tell; keep later answers coming
          }
        },
        Qt::QueuedConnection);
  };
  // The frames no transaction took: the main window's among them go to its dispatcher.
  SetFrameSink([this](const RxFrame& f) { m_mainLink.OnUnclaimedFrame(f); });
  // The download started from the window sends as the window does.
  m_fw.SetExchanger([this](uint64_t generation, const Bytes& frame) {
    return m_mainLink.RequestOn(generation, frame, true);
  });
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
  m_mainLink.m_wake = nullptr;
  m_qtPrompter.CancelPending();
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
