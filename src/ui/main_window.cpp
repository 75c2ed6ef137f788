#include "ui/main_window.h"

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QTimerEvent>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "ops/request_boxes.h"
#include "ops/sweep.h"
#include "res/dialog_template.h"
#include "res/resource.h"
#include "settings/number_text.h"
#include "settings/settings_file.h"
#include "ui/about_dialog.h"
#include "ui/com_port_dialog.h"
#include "ui/qt_prompter.h"
#include "ui/scan_window.h"
#include "window_logic/window_logic.h"
#include "wire/answer_decoder.h"
#include "wire/frame.h"

namespace deze::ui {

using namespace deze::res;

namespace {

// The data exchange reads at most this many characters of an edit.
constexpr int kIntegerTextLimit = 63;
constexpr int kRealTextLimit = 399;
constexpr int kFloatDigits = 6;
constexpr int kDoubleDigits = 15;

constexpr int kActivityBarMax = 1000;
constexpr int kProgressBarMax = 100;
constexpr int kActivityStepsPerTick = 1000;

constexpr const char* kComPortDialogCaption = "Set COM Port for DEZE";
constexpr int kBannerCellHeight = 24;  // pixels, the character cell of the banner font

// A visitor from lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr int kRadioIds[] = {IDC_MODE_MANUAL, IDC_MODE_CONTINUOUS, IDC_MODE_STEPPED};

// A font whose character cell (ascent + descent) is cellPx pixels, as a logical font
// with a positive height asks for.
QFont CellHeightFont(const QString& face, QFont::StyleHint family, int cellPx) {
  QFont probe(face);
  probe.setStyleHint(family);
  probe.setPixelSize(100);
  const double cellPer100 = QFontMetricsF(probe).height();
  QFont f = probe;
  f.setPixelSize(std::max(1, qRound(cellPx * 100.0 / cellPer100)));
  return f;
}

QString Latin1(const std::string& s) { return QString::fromLatin1(s.data(), qsizetype(s.size())); }

}  // namespace

void SetBarPos(QProgressBar* bar, int pos) {
  bar->setValue(std::clamp(pos, bar->minimum(), bar->maximum()));
}

void StepBar(QProgressBar* bar, int times) {
  int pos = bar->value();
  for (int i = 0; i < times; ++i) {
    ++pos;
    if (pos > bar->maximum()) pos = bar->minimum();
  }
  bar->setValue(pos);
}

CZudu_DemoDlg::CZudu_DemoDlg(WindowHost& app, QWidget* parent) : QDialog(parent), m_app(app) {
  // A fixed-size window with caption, system menu and minimise box.
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  m_hIcon = AppIcon();
  m_built = BuildDialog(this, MainDialogTemplate(), this);
  m_readingBannerFrame = m_built.Get<QFrame>(IDC_READING_BANNER);
  m_rangeBannerFrame = m_built.Get<QFrame>(IDC_RANGE_BANNER);
  m_sweepActivityBar = m_built.Get<QProgressBar>(IDC_SWEEP_ACTIVITY);
  m_sweepProgressBar = m_built.Get<QProgressBar>(IDC_SWEEP_PROGRESS);
  m_speedCombo = m_built.Get<DropDownCombo>(IDC_SPEED_LIST);
  m_infoList = m_built.Get<QListWidget>(IDC_INFO_LIST);

  m_bindings = {
      {IDC_WL_STEP_PM, IntegerField{&m_wlStepPm}},
      {IDC_TARGET_WL, Real64Field{&m_targetWlNm}},
      {IDC_READ_WL_TEXT, TextField{&m_wlReadText}},
      {IDC_SPEED_LIST, ControlOnly{}},
      {IDC_MODE_MANUAL, RadioGroupField{&m_mode}},
      {IDC_SWEEP_START, Real32Field{&m_sweepStartNm}},
      {IDC_SWEEP_STOP, Real32Field{&m_sweepStopNm}},
      {IDC_SWEEP_CYCLES, IntegerField{&m_sweepCycles}},
      {IDC_SWEEP_STEP, Real32Field{&m_sweepStepNm}},
      {IDC_DWELL, IntegerField{&m_dwellMs}},
      {IDC_SWEEP_STATUS, TextField{&m_sweepStatusText}},
      {IDC_INFO_LIST, ControlOnly{}},
      {IDC_AUTO_POWER, CheckField{&m_autoPower}},
  };

  m_app.Prompter().SetOwner(this);
  ConnectHandlers();
  CreateSystemMenu();
  InitWindow();
}

CZudu_DemoDlg::~CZudu_DemoDlg() {
  m_timer.stop();
  // The download worker may be waiting on this window: it ends before the window does.
  m_app.StopFirmwareAndWait();
}

int CZudu_DemoDlg::DoModal() { return exec(); }

void CZudu_DemoDlg::ConnectHandlers() {
  struct Route {
    int id;
    void (CZudu_DemoDlg::*handler)();
  };
  const Route routes[] = {
      {IDC_READ_POWER, &CZudu_DemoDlg::OnReadPower},
      {IDC_READ_WL, &CZudu_DemoDlg::OnReadWl},
      {IDC_SET_WL, &CZudu_DemoDlg::OnSetWavelength},
      {IDC_WL_DOWN, &CZudu_DemoDlg::OnWlDown},
      {IDC_WL_UP, &CZudu_DemoDlg::OnWlUp},
      {IDC_SCAN_POWER_REF, &CZudu_DemoDlg::OnScanPowerReference},
      {IDC_READ_STATE, &CZudu_DemoDlg::OnReadState},
      {IDC_LASER_ON, &CZudu_DemoDlg::OnLaserOn},
      {IDC_LASER_OFF, &CZudu_DemoDlg::OnLaserOff},
      {IDC_SET_COM_PORT, &CZudu_DemoDlg::OnSetComPort},
      {IDC_START_SWEEP, &CZudu_DemoDlg::OnStartSweep},
      {IDC_STOP_SWEEP, &CZudu_DemoDlg::OnStopSweep},
      {IDC_READ_INFO, &CZudu_DemoDlg::OnReadInformation},
      {IDC_DOWNLOAD_FW, &CZudu_DemoDlg::OnDownloadFirmware},
      {IDC_CLOSE, &CZudu_DemoDlg::OnCloseOk},
  };
  for (const Route& r : routes) {
    auto* b = m_built.Get<QAbstractButton>(r.id);
    connect(b, &QAbstractButton::clicked, this, [this, h = r.handler] { (this->*h)(); });
  }
  // The radios and the check box change by mouse, keyboard or an accessibility tool's
  // toggle action (which does not click): their handlers follow the state itself. The
  // window's own writes are not the operator's.
  for (int id : kRadioIds)
    connect(m_built.Get<QAbstractButton>(id), &QAbstractButton::toggled, this, [this](bool on) {
      if (on && !m_writingControls) OnModeChanged();
    });
  connect(m_built.Get<QAbstractButton>(IDC_AUTO_POWER), &QAbstractButton::toggled, this, [this] {
    if (!m_writingControls) OnAutoUpdateClicked();
  });
}

void CZudu_DemoDlg::CreateSystemMenu() {
  // The platform has no system menu of the window's own here: the same commands are on the
  // window's context menu, their shortcuts (F1 for About) work anywhere in the window.
  m_sysMenu = new QMenu(this);
  m_sysMenu->setObjectName(QStringLiteral("systemMenu"));
  auto add = [this](const QString& text, int command, const QKeySequence& key) {
    QAction* a = m_sysMenu->addAction(text);
    a->setShortcut(key);
    addAction(a);
    connect(a, &QAction::triggered, this, [this, command] { OnSystemCommand(command); });
    return a;
  };
  // Shift+F10 opens the menu from the keyboard; the Menu key reaches contextMenuEvent.
  auto* keyboardMenu = new QAction(this);
  keyboardMenu->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10));
  addAction(keyboardMenu);
  connect(keyboardMenu, &QAction::triggered, this, &CZudu_DemoDlg::PopupMenuAtFocus);
  add(tr("Mi&nimize"), SC_MINIMIZE_CMD, QKeySequence());
  add(tr("&Close"), SC_CLOSE_CMD, QKeySequence(Qt::ALT | Qt::Key_F4));
  QAction* scan = m_sysMenu->addAction(tr("&Power Scan\u2026"));
  scan->setObjectName(QStringLiteral("powerScanAction"));
  connect(scan, &QAction::triggered, this, &CZudu_DemoDlg::OnPowerScan);
  const std::string about = LoadStringResource(IDS_ABOUTBOX);
  if (!about.empty()) {
    m_sysMenu->addSeparator();
    add(QString::fromStdString(about), IDM_ABOUTBOX, QKeySequence(Qt::Key_F1))
        ->setObjectName(QStringLiteral("aboutAction"));
  }
}

// ---------------------------------------------------------------------------------------
// Data exchange

bool CZudu_DemoDlg::ValidationFailed(int id, const char* text) {
  m_app.Prompter().ShowBoxCaption({text, "", BoxIcon::Exclamation, BoxButtons::Ok}, kAppTitle);
  if (auto* e = m_built.Get<QLineEdit>(id)) {
    e->setFocus();
    e->selectAll();
  }
  return false;
}

bool CZudu_DemoDlg::ReadControls() {
  for (const Binding& b : m_bindings) {
    QWidget* w = m_built.Control(b.id);
    const auto realText = [w] {
      return static_cast<QLineEdit*>(w)->text().left(kRealTextLimit).toStdString();
    };
    const bool read = std::visit(
        Overloaded{
            [&](const IntegerField& f) {
              const std::string text =
                  static_cast<QLineEdit*>(w)->text().left(kIntegerTextLimit).toStdString();
              std::size_t pos = 0;
              int32_t v = 0;
              if (!ScanInt(text, &pos, &v)) return ValidationFailed(b.id, kBoxEnterInteger);
              *f.value = v;
              return true;
            },
            [&](const Real32Field& f) {
              std::size_t pos = 0;
              double v = 0.0;
              if (!ScanDouble(realText(), &pos, &v)) return ValidationFailed(b.id, kBoxEnterNumber);
              *f.value = NarrowToFloat(v);
              return true;
            },
            [&](const Real64Field& f) {
              std::size_t pos = 0;
              double v = 0.0;
              if (!ScanDouble(realText(), &pos, &v)) return ValidationFailed(b.id, kBoxEnterNumber);
              *f.value = v;
              return true;
            },
            [&](const TextField& f) {
              QString text;
              if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
              if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
              *f.value = text.toStdString();
              return true;
            },
            [&](const RadioGroupField& f) {
              int checked = -1;
              for (int i = 0; i < static_cast<int>(std::size(kRadioIds)); ++i)
                if (m_built.Get<QRadioButton>(kRadioIds[i])->isChecked()) checked = i;
              *f.value = checked;
              return true;
            },
            [&](const CheckField& f) {
              *f.value = static_cast<QCheckBox*>(w)->isChecked() ? 1 : 0;
              return true;
            },
            [](const ControlOnly&) { return true; },
        },
        b.field);
    if (!read) return false;
  }
  return true;
}

void CZudu_DemoDlg::WriteControls() {
  m_writingControls = true;
  WriteBindings();
  m_writingControls = false;
}

void CZudu_DemoDlg::WriteBindings() {
  for (const Binding& b : m_bindings) {
    QWidget* w = m_built.Control(b.id);
    const auto setEdit = [w](const std::string& text) {
      static_cast<QLineEdit*>(w)->setText(QString::fromStdString(text));
    };
    std::visit(Overloaded{
                   [&](const IntegerField& f) { setEdit(FormatInt(*f.value)); },
                   [&](const Real32Field& f) { setEdit(FormatGeneral(*f.value, kFloatDigits)); },
                   [&](const Real64Field& f) { setEdit(FormatGeneral(*f.value, kDoubleDigits)); },
                   [&](const TextField& f) {
                     const QString text = QString::fromStdString(*f.value);
                     if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
                     if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
                   },
                   [&](const RadioGroupField& f) {
                     const int32_t value = *f.value;
                     // Exclusive radios cannot all be cleared; lift the rule while writing.
                     for (int i = 0; i < static_cast<int>(std::size(kRadioIds)); ++i) {
                       auto* r = m_built.Get<QRadioButton>(kRadioIds[i]);
                       r->setAutoExclusive(false);
                       r->setChecked(i == value);
                       r->setAutoExclusive(true);
                     }
                   },
                   [&](const CheckField& f) {
                     int& value = *f.value;
                     if (value < 0 || value > 2) value = 0;
                     static_cast<QCheckBox*>(w)->setChecked(value != 0);
                   },
                   [](const ControlOnly&) {},
               },
               b.field);
  }
}

void CZudu_DemoDlg::EnableControlsByState() {
  for (const ControlEnabling& c : EnabledControls(*this))
    m_built.Control(c.id)->setEnabled(c.enabled);
}

void CZudu_DemoDlg::RefreshControlsAndRepaint() {
  EnableControlsByState();
  repaint(m_clientRect);
}

void CZudu_DemoDlg::SetCaption(int id, const QString& text) {
  if (auto* b = m_built.Get<QAbstractButton>(id)) b->setText(text);
  if (auto* l = m_built.Get<QLabel>(id)) l->setText(text);
}

QString CZudu_DemoDlg::Caption(int id) const {
  if (auto* b = m_built.Get<QAbstractButton>(id)) return b->text();
  if (auto* l = m_built.Get<QLabel>(id)) return l->text();
  return {};
}

// ---------------------------------------------------------------------------------------
// Start-up, timer, close

void CZudu_DemoDlg::InitWindow() {
  // The speed list holds its template rows already.
  WriteControls();
  setWindowIcon(m_hIcon);

  std::error_code ec;
  m_workDir = std::filesystem::current_path(ec).string();
  LoadSettings();

  m_bannerBrush = QBrush(QColor(0, 0, 0));
  // The swiss family: a sans face stands in for "Times Roman" (InstallFontSubstitutions).
  m_bannerFont = CellHeightFont(QStringLiteral("Times Roman"), QFont::SansSerif, kBannerCellHeight);

  m_sweepActivityBar->setRange(0, kActivityBarMax);
  m_sweepActivityBar->setValue(0);
  m_sweepProgressBar->setRange(0, kProgressBarMax);
  m_sweepProgressBar->setValue(0);

  m_comPortNumber = m_app.Link().portIndex + 1;
  m_speedCombo->SetCurSel(m_sweepSpeedIndex);
  m_infoList->clear();

  m_clientRect = rect();
  m_readingBannerRect = m_readingBannerFrame->geometry();
  update(m_readingBannerRect);
  m_rangeBannerRect = m_rangeBannerFrame->geometry();
  update(m_rangeBannerRect);

  WriteControls();
  ReadControls();

  EnableControlsByState();
  repaint(m_clientRect);

  m_timer.start(kTimerPeriodMs, this);
  m_timerId = kTimerId;
}

void CZudu_DemoDlg::StopTimer() { m_timer.stop(); }

void CZudu_DemoDlg::timerEvent(QTimerEvent* e) {
  if (e->timerId() == m_timer.timerId()) {
    OnTimerTick(m_timerId);
    return;
  }
  QDialog::timerEvent(e);
}

void CZudu_DemoDlg::OnTimerTick(int id) {
  if (id != m_timerId) return;
  if (m_app.m_mainLink.Boxes().Any()) return;

  const TickEffects e = Tick(*this);
  static_cast<WindowState&>(*this) = e.state;
  if (e.stepActivity) StepBar(m_sweepActivityBar, kActivityStepsPerTick);
  if (e.resetSweepDisplay) {
    SetBarPos(m_sweepActivityBar, 0);
    SetBarPos(m_sweepProgressBar, 0);
    SetCaption(IDC_START_SWEEP, QString::fromLatin1(kCaptionStartSweep));
  }
  if (e.readPower) {
    OnReadPower();
    m_powerTickCount = 0;
  }
}

void CZudu_DemoDlg::OnCloseOk() {
  // Validate first: when a value is refused the window stays open and keeps its timer.
  if (!ReadControls()) return;
  if (m_timerId != 0) StopTimer();
  m_app.SignalFirmwareStop();
  SaveSettings();
  if (ReadControls()) QDialog::done(QDialog::Accepted);
}

void CZudu_DemoDlg::OnCloseCancel() {
  if (m_timerId != 0) StopTimer();
  m_app.SignalFirmwareStop();
  QDialog::done(QDialog::Rejected);
}

void CZudu_DemoDlg::accept() { OnCloseOk(); }
void CZudu_DemoDlg::reject() { OnCloseCancel(); }

void CZudu_DemoDlg::keyPressEvent(QKeyEvent* e) {
  const bool plain = e->modifiers() == Qt::NoModifier ||
                     (e->modifiers() == Qt::KeypadModifier && e->key() == Qt::Key_Enter);
  if (plain && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
    // The window has no default button: Enter is the OK command, CLOSE's own. While CLOSE
    // is disabled (a sweep runs) the key does nothing.
    if (Control(IDC_CLOSE)->isEnabled()) OnCloseOk();
    return;
  }
  QDialog::keyPressEvent(e);
}

void CZudu_DemoDlg::contextMenuEvent(QContextMenuEvent* e) {
  if (e->reason() == QContextMenuEvent::Keyboard)
    PopupMenuAtFocus();
  else
    m_sysMenu->popup(e->globalPos());
}

void CZudu_DemoDlg::PopupMenuAtFocus() {
  // From the keyboard the menu opens over the control that has the focus, not at the mouse.
  const QWidget* f = focusWidget();
  m_sysMenu->popup(f ? f->mapToGlobal(f->rect().center()) : mapToGlobal(QPoint(0, 0)));
}

void CZudu_DemoDlg::OnSystemCommand(int command) {
  switch (command & 0xFFF0) {
    case IDM_ABOUTBOX: {
      CAboutDlg about(this);
      about.exec();
      return;
    }
    case SC_MINIMIZE_CMD:
      showMinimized();
      return;
    case SC_CLOSE_CMD:
      close();
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------------------
// COM port, mode, check box

void CZudu_DemoDlg::OnSetComPort() {
  if (!ScanStoppedFor(ScanStopCause::PortChanged)) return;
  ReadControls();
  LinkSettings link = m_app.Link();
  link.portIndex = m_comPortNumber - 1;
  m_app.SetLink(link);
  CComPort& dlg = m_app.ComPortDialog();
  dlg.m_portSettings = link;
  dlg.m_caption = QString::fromLatin1(kComPortDialogCaption);
  dlg.winId();
  if (dlg.windowHandle() && windowHandle()) dlg.windowHandle()->setTransientParent(windowHandle());
  if (dlg.DoModal() != QDialog::Accepted) return;

  // Closing the port ends a request waiting on it (a download's page, say) at once.
  OsError why;
  const bool opened = m_app.Reopen(dlg.m_portSettings, &why);
  m_comPortNumber = dlg.m_portSettings.portIndex + 1;

  if (!opened) {
    ShowTransactionBox(m_app.m_mainLink.Boxes(), m_app.Prompter(),
                       {kBoxOpenFailed, why.text, BoxIcon::Error, BoxButtons::Ok});
    // This box is the window's own and is not counted as a transaction box.
    m_app.Prompter().ShowBox({kBoxCantCommunicate, "", BoxIcon::Error, BoxButtons::Ok});
    UpdateLinkState();
    return;
  }
  m_portConfigured = 1;
  UpdateLinkState();
  WriteControls();
  EnableControlsByState();
  repaint(m_clientRect);
}

void CZudu_DemoDlg::OnAutoUpdateClicked() { ReadControls(); }

void CZudu_DemoDlg::OnModeChanged() {
  ReadControls();
  EnableControlsByState();
  repaint(m_clientRect);
}

// ---------------------------------------------------------------------------------------
// Settings file

SettingsValues CZudu_DemoDlg::CurrentSettings() const {
  return SettingsOf(*this, m_app.Link().portIndex);
}

void CZudu_DemoDlg::LoadSettings() {
  SettingsValues v = CurrentSettings();
  if (!LoadSettingsFile(SettingsPath(m_workDir), &v)) return;
  LinkSettings link = m_app.Link();
  link.portIndex = v.portIndex;
  m_app.SetLink(link);
  TakeSettings(v, *this);
}

void CZudu_DemoDlg::SaveSettings() {
  ReadControls();
  m_sweepSpeedIndex = m_speedCombo->CurSel();
  SaveSettingsFile(SettingsPath(m_workDir), CurrentSettings());  // failures are silent
}

// ---------------------------------------------------------------------------------------
// Device buttons: read the fields, build the request, send it. What changes on screen
// comes from the unit's answer through DispatchAnswer.

void CZudu_DemoDlg::SendRequest(const std::vector<uint8_t>& frame, bool wait) {
  // Dropped while one of the window's transaction boxes is open: nothing to show.
  if (const std::optional<TxResult> r = m_app.m_mainLink.Request(frame, wait))
    ShowTransactionBoxes(m_app.m_mainLink.Boxes(), m_app.Prompter(), *r);
  UpdateLinkState();
}

bool CZudu_DemoDlg::ScanStoppedFor(ScanStopCause cause) {
  if (!m_scanWindow || !m_scanWindow->Running()) return true;
  if (m_app.Prompter().ShowBox({kBoxStopScanFirst, "", BoxIcon::Question, BoxButtons::YesNo}) !=
      BoxResult::Yes)
    return false;
  // The box ran the event loop: the window may have gone, the run may have ended.
  if (m_scanWindow) m_scanWindow->StopForAction(cause);
  return true;
}

void CZudu_DemoDlg::UpdateLinkState() {
  QString title = QString::fromStdString(res::MainDialogTemplate().caption);
  const DeviceSession::LinkState link = m_app.State();
  if (m_portConfigured && !link.open) {
    title +=
        QStringLiteral(" - ") + QString::fromStdString(link.deviceName) + QStringLiteral(" closed");
    const std::string why = link.lastError.text;
    if (!why.empty())
      title += QStringLiteral(" (") + QString::fromStdString(why) + QStringLiteral(")");
  }
  if (windowTitle() != title) setWindowTitle(title);
}

void CZudu_DemoDlg::OnDownloadFirmware() {
  FirmwareDownload& fw = m_app.Firmware();
  Prompter& p = m_app.Prompter();
  // The image must not change under a running worker.
  if (fw.Active() || fw.Running()) {
    p.ShowBox({kFwBusyText, "", BoxIcon::Information, BoxButtons::Ok});
    return;
  }
  if (!ScanStoppedFor(ScanStopCause::FirmwareDownload)) return;
  if (p.ShowBox({kFwConfirmText, "", BoxIcon::Question, BoxButtons::YesNo}) != BoxResult::Yes)
    return;
  OnLaserOff();
  std::optional<FirmwareImage> image = LoadFirmwareImage(p);
  if (!image) return;
  QPointer<CZudu_DemoDlg> self(this);
  const bool started = fw.Start(
      std::move(*image), QuestionPolicy::Ask([&p] {
        return p.ShowBox({kBoxFwDownloadQuestion, "", BoxIcon::Exclamation, BoxButtons::YesNo}) ==
               BoxResult::Yes;
      }),
      nullptr, [self](const FirmwareDownload::Result& r) {
        // On the worker: the boxes are the window's, shown on its own thread.
        QMetaObject::invokeMethod(
            self.data(),
            [self, r] {
              if (self) self->OnFirmwareDownloadEnded(r);
            },
            Qt::QueuedConnection);
      });
  if (!started) p.ShowBox({kFwStartFailedText, "", BoxIcon::Error, BoxButtons::Ok});
}

void CZudu_DemoDlg::OnPowerScan() {
  if (!m_scanWindow) {
    ScanWindowLinks links;
    links.prefill = [this] {
      return PrefillScanFields(m_sweepStartNm, m_sweepStopNm, m_sweepStepNm, m_dwellMs);
    };
    links.sweepRunning = [this] { return m_sweeping != 0; };
    links.meterFields = [this] {
      return MeterFieldsText{m_meterAddress, m_meterQuery, m_meterUnit};
    };
    links.keepMeterFields = [this](const MeterFieldsText& m) {
      m_meterAddress = m.address;
      m_meterQuery = m.query;
      m_meterUnit = m.unit;
    };
    m_scanWindow = new ScanWindow(m_app, std::move(links), this);
    PlaceScanWindow();
  }
  m_scanWindow->show();
  m_scanWindow->raise();
  m_scanWindow->activateWindow();
}

ScanWindow* CZudu_DemoDlg::PowerScanWindow() const { return m_scanWindow.data(); }

void CZudu_DemoDlg::PlaceScanWindow() {
  // Its first place is beside this window, not over it. Its frame is taken to be as wide
  // as this window's: it has none before it is shown.
  ScanWindow* scan = m_scanWindow.data();
  const QScreen* where = screen();
  if (!scan || !where) return;
  scan->adjustSize();
  const QRect frame = frameGeometry();
  const QRect inner = geometry();
  const QSize size = scan->size().grownBy(
      QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
               frame.right() - inner.right(), frame.bottom() - inner.bottom()));
  const QRect free = where->availableGeometry();
  const ScreenPos at =
      PlaceBeside({frame.x(), frame.y(), frame.width(), frame.height()}, size.width(),
                  size.height(), {free.x(), free.y(), free.width(), free.height()});
  scan->move(at.x, at.y);
}

void CZudu_DemoDlg::OnFirmwareDownloadEnded(const FirmwareDownload::Result& r) {
  switch (r.outcome) {
    case FirmwareDownload::Outcome::Completed:
      m_app.Prompter().ShowBox({kFwDoneText, "", BoxIcon::Information, BoxButtons::Ok});
      break;
    case FirmwareDownload::Outcome::LinkFailed:
      // The failed exchange's own box (none for a dropped request, nor for an answer the
      // dispatcher has reported already).
      if (!r.heldBack) ShowTransactionBoxes(m_app.m_mainLink.Boxes(), m_app.Prompter(), r.cause);
      break;
    case FirmwareDownload::Outcome::InstallUnconfirmed:
      // One box whatever became of INFW's answer (missing, corrupt, given up): the unit may
      // or may not run the new firmware.
      m_app.Prompter().ShowBox(
          {kFwInstallUnconfirmedText, "", BoxIcon::Exclamation, BoxButtons::Ok});
      break;
    default:
      break;
  }
  UpdateLinkState();
}

void CZudu_DemoDlg::OnSetWavelength() {
  ReadControls();
  m_powerTickCount = 0;
  SendRequest(BuildGowl(m_targetWlNm), true);
}

void CZudu_DemoDlg::OnWlUp() {
  ReadControls();
  m_powerTickCount = 0;
  SendRequest(BuildUpwl(m_wlStepPm), true);
}

void CZudu_DemoDlg::OnWlDown() {
  ReadControls();
  m_powerTickCount = 0;
  SendRequest(BuildDnwl(m_wlStepPm), true);
}

void CZudu_DemoDlg::OnReadWl() { SendRequest(BuildGtwl(), true); }

void CZudu_DemoDlg::OnReadPower() { SendRequest(BuildLspw(), false); }

void CZudu_DemoDlg::OnLaserOn() {
  if (m_laserOn) return;
  SendRequest(BuildLson(), true);
}

void CZudu_DemoDlg::OnLaserOff() {
  if (!ScanStoppedFor(ScanStopCause::LaserSwitchedOff)) return;
  SendRequest(BuildLsof(), true);
}

void CZudu_DemoDlg::OnStartSweep() {
  if (!ScanStoppedFor(ScanStopCause::SweepStarted)) return;
  ReadControls();
  if (m_sweeping) return;
  if (m_sweepCycles < 0) m_sweepCycles = 1;
  SweepFields f;
  f.mode = SweepModeOf(m_mode);
  f.startNm = m_sweepStartNm;
  f.stopNm = m_sweepStopNm;
  f.stepNm = m_sweepStepNm;
  f.cycles = m_sweepCycles;
  // No row selected takes the first speed: the table is never read outside its entries.
  f.speedSelection = m_speedCombo->CurSel();
  f.dwellMs = m_dwellMs;
  SendRequest(BuildSweepRequest(f), true);
}

void CZudu_DemoDlg::OnStopSweep() {
  SendRequest(BuildSwsp(), true);
  RefreshControlsAndRepaint();
}

void CZudu_DemoDlg::OnReadInformation() {
  ReadControls();
  SendRequest(BuildSnfv(), true);
}

void CZudu_DemoDlg::OnReadState() {
  ReadControls();
  SendRequest(BuildStat(), true);
}

void CZudu_DemoDlg::OnScanPowerReference() {
  if (!ScanStoppedFor(ScanStopCause::PowerReference)) return;
  ReadControls();
  SendRequest(BuildSref(), true);
}

// ---------------------------------------------------------------------------------------
// Answers

void CZudu_DemoDlg::OnAnswerNotify(int code) {
  const bool pending = m_app.m_mainLink.TakeAnswerPending();
  if (pending && code == NotifyCodeAnswer) DispatchAnswer();
}

void CZudu_DemoDlg::ShowStatusBox(const BoxRequest& box) {
  // One status box at a time: a burst of error answers (the automatic power reading, say)
  // must not stack boxes.
  if (m_statusBoxOpen) return;
  m_statusBoxOpen = 1;
  m_app.Prompter().ShowBox(box);
  m_statusBoxOpen = 0;
}

void CZudu_DemoDlg::ApplyEffects(const AnswerEffects& e) {
  // The fields first: a box below runs its own event loop, and what happens there works on
  // the fields as this answer left them.
  static_cast<WindowState&>(*this) = e.state;
  if (e.askFirmwareQuestion) m_app.Firmware().QuestionFromAnswer();
  if (e.statusBox) ShowStatusBox(*e.statusBox);
  if (e.box) m_app.Prompter().ShowBox(*e.box);
  for (const CaptionChange& c : e.captions) SetCaption(c.id, Latin1(c.text));
  if (e.clearInfoList) m_infoList->clear();
  for (const std::string& line : e.infoLines) m_infoList->addItem(Latin1(line));
  if (e.progressPercent) SetBarPos(m_sweepProgressBar, *e.progressPercent);
  if (e.writeControls) WriteControls();
  if (e.updateRangeBanner) update(m_rangeBannerRect);
  if (e.refreshControls) RefreshControlsAndRepaint();
}

void CZudu_DemoDlg::DispatchAnswer() {
  const std::optional<RxFrame> taken = m_app.m_mainLink.TakeFrame();
  if (!taken) return;  // dispatched already by an earlier notification
  const RxFrame& rx = *taken;
  const DecodedAnswer a = DecodeAnswer(rx.bytes);
  ReadControls();  // a refused entry is reported there; decoding goes on

  const FirmwareDownload& fw = m_app.Firmware();
  const AnswerEffects e = ApplyAnswer(*this, a, {fw.Active(), fw.PageCount()});
  ApplyEffects(e);
  if (!e.finish) return;

  // Finish: show the newest line and the current readings.
  const int lines = m_infoList->count();
  if (lines >= 2) {
    m_infoList->setCurrentRow(lines - 1);
    m_infoList->scrollToItem(m_infoList->item(lines - 1));
  }
  repaint(m_readingBannerRect);
  ++m_stats.dispatched;
  m_stats.longest = std::max(m_stats.longest, std::chrono::steady_clock::now() - rx.at);
}

}  // namespace deze::ui
