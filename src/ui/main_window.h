// The main window: every control of template 102, the binding table between controls and
// fields, the 1000 ms timer, the close handlers, Set COM Port, the About box, the device
// buttons and the unit's answers. The operating state is WindowState's fields; the enabling
// rules, the answer rows, the tick and the settings mapping are window_logic.h's functions,
// whose results the window applies. Painting lives in main_window_paint.cpp.
#pragma once

#include <QBasicTimer>
#include <QBrush>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QRect>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ops/firmware_download.h"
#include "settings/settings_file.h"
#include "ui/dialog_builder.h"
#include "ui/window_host.h"
#include "window_logic/scan_logic.h"
#include "window_logic/window_frames.h"  // the window's own picometre truncation
#include "window_logic/window_state.h"

class QComboBox;
class QFrame;
class QListWidget;
class QMenu;
class QProgressBar;

namespace deze {
struct DecodedAnswer;
}  // namespace deze

namespace deze::ui {

struct AnswerEffects;
class ScanWindow;

constexpr int kTimerId = 8;
constexpr int kTimerPeriodMs = 1000;

// Command numbers of the window's menu (the platform's system-menu commands).
constexpr int SC_MINIMIZE_CMD = 0xF020;
constexpr int SC_CLOSE_CMD = 0xF060;

constexpr const char* kBoxEnterInteger = "Enter an integer.";
constexpr const char* kBoxEnterNumber = "Enter a number.";

// The dialog: its controls and their Qt side. The operating state is WindowState's fields;
// the enabling table and the answer rows are window_logic.h's functions.
class CZudu_DemoDlg : public QDialog, public ButtonDrawer, public WindowState {
  Q_OBJECT
 public:
  explicit CZudu_DemoDlg(WindowHost& app, QWidget* parent = nullptr);
  ~CZudu_DemoDlg() override;

  // Shows the window and runs it until a close handler ends it.
  int DoModal();

  // --- Data exchange and enabling ---
  // Controls into fields, in binding order. False when a value failed validation: its box
  // has been shown, that control has the focus with its text selected, and the bindings
  // after it were not read.
  bool ReadControls();
  void WriteControls();
  void EnableControlsByState();
  void RefreshControlsAndRepaint();

  // --- Handlers ---
  void InitWindow();
  void OnSystemCommand(int command);
  void OnCloseOk();
  void OnCloseCancel();
  void OnSetComPort();
  void OnAutoUpdateClicked();
  void OnModeChanged();
  void OnTimerTick(int id);
  // The answer notification: takes the pending flag and dispatches when it was set and the
  // code is the answer code.
  void OnAnswerNotify(int code);
  void DispatchAnswer();

  void OnSetWavelength();
  void OnWlUp();
  void OnWlDown();
  void OnReadWl();
  void OnReadPower();
  void OnLaserOn();
  void OnLaserOff();
  void OnStartSweep();
  void OnStopSweep();
  void OnReadInformation();
  void OnReadState();
  void OnScanPowerReference();
  void OnDownloadFirmware();
  // The menu's Power Scan: opens the scan window, or brings it to the front.
  void OnPowerScan();
  ScanWindow* PowerScanWindow() const;
  // On the user-interface thread when the download worker has ended: its closing box.
  void OnFirmwareDownloadEnded(const FirmwareDownload::Result& r);

  // Shows in the title whether the configured port is open or has gone away.
  void UpdateLinkState();

  // Diagnostics for benchmarks: answers dispatched and the longest time from an answer's
  // arrival to the end of its dispatch.
  struct DispatchStats {
    uint64_t dispatched = 0;
    std::chrono::steady_clock::duration longest{};
  };
  const DispatchStats& Stats() const { return m_stats; }

  // --- Settings file ---
  void LoadSettings();
  void SaveSettings();

  // --- Painting ---
  void PaintWindow(QPainter& dc);
  void DrawReadingBanner(QPainter& dc);
  void DrawRangeBanner(QPainter& dc);
  void DrawButton(int id, const DrawItem& item) override;

  // --- For the menu, tests and accessibility tools ---
  QWidget* Control(int id) const { return m_built.Control(id); }
  void SetCaption(int id, const QString& text);
  QString Caption(int id) const;
  QMenu* SystemMenu() const { return m_sysMenu; }
  bool TimerRunning() const { return m_timer.isActive(); }
  // Stops the 1000 ms timer (m_timerId keeps its value, as the close handlers leave it).
  void StopTimer();

  // --- Fields (read and written directly by the rest of the program; the plain ones are
  // WindowState's) ---
  QIcon m_hIcon;
  QRect m_clientRect;
  QRect m_readingBannerRect;
  QRect m_rangeBannerRect;
  QBrush m_bannerBrush;
  QFont m_bannerFont;
  QFrame* m_readingBannerFrame = nullptr;
  QFrame* m_rangeBannerFrame = nullptr;
  QProgressBar* m_sweepActivityBar = nullptr;
  QProgressBar* m_sweepProgressBar = nullptr;
  DropDownCombo* m_speedCombo = nullptr;
  QListWidget* m_infoList = nullptr;

 public slots:
  void accept() override;  // the OK command
  void reject() override;  // the cancel command

 protected:
  void paintEvent(QPaintEvent* e) override;
  void timerEvent(QTimerEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  // The data exchange: each control with the field it is read into and written from, typed
  // by how the text or state maps to the field.
  struct IntegerField {
    int32_t* value;
  };
  struct Real32Field {
    float* value;
  };
  struct Real64Field {
    double* value;
  };
  struct TextField {
    std::string* value;
  };
  struct RadioGroupField {
    int32_t* value;  // index of the checked radio, -1 for none
  };
  struct CheckField {
    int* value;
  };
  struct ControlOnly {};
  using Field = std::variant<IntegerField, Real32Field, Real64Field, TextField, RadioGroupField,
                             CheckField, ControlOnly>;
  struct Binding {
    int id;
    Field field;
  };
  bool ValidationFailed(int id, const char* text);
  void WriteBindings();
  void ConnectHandlers();
  void CreateSystemMenu();
  void PopupMenuAtFocus();
  void ShowStatusBox(const BoxRequest& box);
  void ApplyEffects(const AnswerEffects& e);
  // The fields that the settings file keeps.
  SettingsValues CurrentSettings() const;
  void SendRequest(const std::vector<uint8_t>& frame, bool wait);
  // Before an action that changes the unit: a running power scan is stopped first when the
  // operator agrees; false (the action is not done) when they do not.
  bool ScanStoppedFor(ScanStopCause cause);
  void PlaceScanWindow();

  WindowHost& m_app;
  DispatchStats m_stats;
  BuiltDialog m_built;
  std::vector<Binding> m_bindings;
  QBasicTimer m_timer;
  QMenu* m_sysMenu = nullptr;
  QPointer<ScanWindow> m_scanWindow;  // a child window: it goes with this one
  bool m_writingControls = false;     // WriteControls is setting the controls
};

// Sets a progress bar's position the way the platform does: clamped to its range.
void SetBarPos(QProgressBar* bar, int pos);
// Steps a progress bar `times` times by 1; a step past the maximum starts over at the minimum.
void StepBar(QProgressBar* bar, int times);

}  // namespace deze::ui
