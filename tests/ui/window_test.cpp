// The main window as it starts: template controls, defaults, enabling, data exchange,
// the About box.
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QProgressBar>
#include <QRadioButton>

#include "gui_support.h"
#include "res/dialog_template.h"
#include "ui/about_dialog.h"
#include "ui/dialog_builder.h"

namespace deze::test {
namespace {

using namespace deze::res;

// Every control with an id is built with its id as object name, its text, the right kind of
// widget, and the box of the template mapped through the dialog units.
TEST_F(WindowTest, ControlsFollowTheTemplate) {
  OpenWindow();
  const DialogTemplate& t = MainDialogTemplate();
  const ui::DialogUnits u = ui::UnitsOf(t);
  EXPECT_EQ(window->windowTitle(), "Vizuzu DEZE-77 v1.0H");
  EXPECT_FALSE(window->windowIcon().isNull());
  EXPECT_EQ(window->size(), QSize(u.X(417), u.Y(234)));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";

  int withId = 0;
  for (const ControlTemplate& c : t.controls) {
    if (c.id == IDC_STATIC) continue;
    ++withId;
    SCOPED_TRACE(c.id);
    QWidget* w = window->findChild<QWidget*>(QString::number(c.id));
    ASSERT_NE(w, nullptr);
    const QRect expected = u.Map(c.box);
    if (c.kind == ControlKind::DropDownCombo) {
      EXPECT_EQ(w->pos(), expected.topLeft());
      EXPECT_EQ(w->width(), expected.width());
    } else {
      EXPECT_EQ(w->geometry(), expected);
    }
    switch (c.kind) {
      case ControlKind::OwnerDrawButton:
        ASSERT_NE(qobject_cast<ui::OwnerDrawButton*>(w), nullptr);
        EXPECT_EQ(qobject_cast<QAbstractButton*>(w)->text().toStdString(), c.text);
        EXPECT_EQ(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).toStdString(),
                  c.text);
        break;
      case ControlKind::Edit:
        ASSERT_NE(qobject_cast<QLineEdit*>(w), nullptr);
        EXPECT_FALSE(w->accessibleName().isEmpty()) << "edits are named after their labels";
        break;
      case ControlKind::AutoRadio:
        ASSERT_NE(qobject_cast<QRadioButton*>(w), nullptr);
        break;
      case ControlKind::AutoCheckBox:
        ASSERT_NE(qobject_cast<QCheckBox*>(w), nullptr);
        break;
      case ControlKind::ListBox:
        ASSERT_NE(qobject_cast<QListWidget*>(w), nullptr);
        break;
      case ControlKind::DropDownCombo:
        ASSERT_NE(qobject_cast<ui::DropDownCombo*>(w), nullptr);
        break;
      case ControlKind::ProgressBar:
        ASSERT_NE(qobject_cast<QProgressBar*>(w), nullptr);
        break;
      default:
        break;
    }
  }
  EXPECT_EQ(withId, 34);

  // Labels and group boxes with their texts.
  QStringList labels;
  for (auto* l : window->findChildren<QLabel*>()) labels << l->text();
  for (const char* text : {"DEZE WL (nm)", "WL Step (pm)", "(nm)", "Sweep Start WL (nm)",
                           "Sweep Stop WL (nm)", "Sweep Cycles", "WL Step (nm)", "Dwell Time (ms)"})
    EXPECT_TRUE(labels.contains(QString::fromLatin1(text))) << text;
  QStringList groups;
  for (auto* g : window->findChildren<QGroupBox*>()) groups << g->title();
  EXPECT_EQ(groups.size(), 5);
  for (const char* text :
       {"DEZE Operation Mode Selections", "DEZE Manual Mode Wavelength Settings",
        "Continuous Sweep Speed", "DEZE Sweep WL Range and Cycles", "Sweep Step"})
    EXPECT_TRUE(groups.contains(QString::fromLatin1(text))) << text;

  // The speed list rows, in template order.
  auto* speed = window->m_speedCombo;
  ASSERT_EQ(speed->count(), 10);
  const char* rows[] = {"400 nm/s", "300 nm/s", "200 nm/s", "160 nm/s", "150 nm/s",
                        "120 nm/s", "100 nm/s", "80 nm/s",  "60 nm/s",  "50 nm/s"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(speed->itemText(i).toStdString(), rows[i]);
}

// Tab order follows the template; radios after the first, statics and bars take no focus.
TEST_F(WindowTest, TabOrderFollowsTheTemplate) {
  OpenWindow();
  std::vector<int> ids;
  for (const ControlTemplate& c : MainDialogTemplate().controls)
    if (c.id != IDC_STATIC) ids.push_back(c.id);
  std::vector<int> focusable;
  for (int id : ids) {
    QWidget* w = W(id);
    if (w->focusPolicy() & Qt::TabFocus) focusable.push_back(id);
  }
  // Walk the focus chain from CLOSE and keep the ids in the order met.
  std::vector<int> chain;
  QWidget* w = W(IDC_CLOSE);
  for (int guard = 0; guard < 200; ++guard) {
    bool ok = false;
    const int id = w->objectName().toInt(&ok);
    if (ok && std::find(focusable.begin(), focusable.end(), id) != focusable.end() &&
        std::find(chain.begin(), chain.end(), id) == chain.end())
      chain.push_back(id);
    w = w->nextInFocusChain();
    if (w == W(IDC_CLOSE)) break;
  }
  EXPECT_EQ(chain, focusable);
  for (int id : {IDC_SWEEP_ACTIVITY, IDC_SWEEP_PROGRESS, IDC_READING_BANNER, IDC_RANGE_BANNER,
                 IDC_SWEEP_STATUS})
    EXPECT_FALSE(W(id)->focusPolicy() & Qt::TabFocus) << id;
}

// The dialog units come from the layout's reference face and land on the original 6 x 13
// pixels at 96 dpi.
TEST_F(WindowTest, DialogUnitsComeFromTheReferenceFace) {
  OpenWindow();
  const ui::DialogUnits u = ui::UnitsOf(MainDialogTemplate());
  EXPECT_EQ(u.baseX, 6);
  EXPECT_EQ(u.baseY, 13);
  // Each edge is mapped on its own: width follows from the right edge.
  ui::DialogUnits six13{6, 13};
  EXPECT_EQ(six13.Map({351, 212, 56, 14}), QRect(527, 345, 84, 22));
  EXPECT_EQ(six13.Map({9, 2, 272, 20}), QRect(14, 3, 408, 33));
  // A bigger dialog font makes a bigger window: the layout scales with it.
  DialogTemplate big = MainDialogTemplate();
  big.fontPointSize = 16;
  EXPECT_GT(ui::UnitsOf(big).baseX, u.baseX);
  EXPECT_GT(ui::UnitsOf(big).baseY, u.baseY);
}

// With no settings file the window shows the defaults.
TEST_F(WindowTest, StartsWithTheDefaults) {
  OpenWindow();
  auto& w = *window;
  EXPECT_EQ(w.m_wlStepPm, 10);
  EXPECT_EQ(w.m_comPortNumber, 4);
  EXPECT_EQ(app->Link().portIndex, 3);
  EXPECT_EQ(app->Link().baudRate, 115200);
  EXPECT_EQ(w.m_timerId, ui::kTimerId);
  EXPECT_EQ(w.m_powerTickCount, 0);
  EXPECT_EQ(w.m_sweepStartNm, 1260.0f);
  EXPECT_EQ(w.m_sweepStopNm, 1340.0f);
  EXPECT_EQ(w.m_sweepStepNm, 5.0f);
  EXPECT_EQ(w.m_powerDbm, -100.0f);
  EXPECT_EQ(w.m_sweepCycles, 1);
  EXPECT_EQ(w.m_sweepSpeedIndex, 0);
  EXPECT_EQ(w.m_mode, 0);
  EXPECT_EQ(w.m_dwellMs, 200);
  EXPECT_EQ(w.m_targetWlNm, 1500.0);
  EXPECT_EQ(w.m_currentWlNm, 0.0);
  EXPECT_EQ(w.m_wlFromNm, 0.0);
  EXPECT_EQ(w.m_wlToNm, 0.0);
  EXPECT_EQ(w.m_wlReadText, "");
  EXPECT_EQ(w.m_sweeping, 0);
  EXPECT_EQ(w.m_laserOn, 0);
  EXPECT_EQ(w.m_portConfigured, 0);
  EXPECT_EQ(w.m_statusBoxOpen, 0);
  EXPECT_EQ(w.m_autoPower, 0);

  EXPECT_EQ(EditText(IDC_WL_STEP_PM), "10");
  EXPECT_EQ(EditText(IDC_TARGET_WL), "1500");
  EXPECT_EQ(EditText(IDC_READ_WL_TEXT), "");
  EXPECT_EQ(EditText(IDC_SWEEP_START), "1260");
  EXPECT_EQ(EditText(IDC_SWEEP_STOP), "1340");
  EXPECT_EQ(EditText(IDC_SWEEP_CYCLES), "1");
  EXPECT_EQ(EditText(IDC_SWEEP_STEP), "5");
  EXPECT_EQ(EditText(IDC_DWELL), "200");
  EXPECT_TRUE(Edit(IDC_READ_WL_TEXT)->isReadOnly());
  EXPECT_EQ(w.m_speedCombo->CurSel(), 0);
  EXPECT_EQ(w.m_speedCombo->currentText(), "400 nm/s");
  EXPECT_TRUE(qobject_cast<QRadioButton*>(W(IDC_MODE_MANUAL))->isChecked());
  EXPECT_FALSE(qobject_cast<QCheckBox*>(W(IDC_AUTO_POWER))->isChecked());
  // The template's "DEZE Sweeping ..." gives way to the empty status text.
  EXPECT_EQ(w.Caption(IDC_SWEEP_STATUS), "");
  EXPECT_EQ(w.m_infoList->count(), 0);
  EXPECT_EQ(w.m_sweepActivityBar->maximum(), 1000);
  EXPECT_EQ(w.m_sweepProgressBar->maximum(), 100);
  EXPECT_EQ(w.m_sweepActivityBar->value(), 0);
  EXPECT_EQ(w.m_sweepProgressBar->value(), 0);
  EXPECT_EQ(w.m_readingBannerRect, W(IDC_READING_BANNER)->geometry());
  EXPECT_EQ(w.m_rangeBannerRect, W(IDC_RANGE_BANNER)->geometry());
  EXPECT_EQ(w.m_clientRect, w.rect());
}

TEST_F(WindowTest, TimerRunsFromStartUp) {
  OpenWindow(/*keepTimer=*/true);
  EXPECT_TRUE(window->TimerRunning());
  EXPECT_EQ(window->m_timerId, 8);
}

// Until Set COM Port has succeeded, drawing disables the device buttons and the check box;
// only CLOSE and Set COM Port can be used (the laser is off, so the rest is off too).
TEST_F(WindowTest, DeviceButtonsWaitForTheComPort) {
  OpenWindow();
  window->repaint();
  for (int id : {IDC_LASER_ON, IDC_LASER_OFF, IDC_READ_INFO, IDC_READ_STATE, IDC_SCAN_POWER_REF,
                 IDC_AUTO_POWER, IDC_READ_POWER, IDC_DOWNLOAD_FW})
    EXPECT_FALSE(W(id)->isEnabled()) << id;
  EXPECT_TRUE(W(IDC_CLOSE)->isEnabled());
  EXPECT_TRUE(W(IDC_SET_COM_PORT)->isEnabled());

  // The drawing rule, not a handler, enables them: one repaint after the flag is set.
  window->m_portConfigured = 1;
  window->repaint();
  for (int id : {IDC_LASER_ON, IDC_LASER_OFF, IDC_READ_INFO, IDC_READ_STATE, IDC_SCAN_POWER_REF,
                 IDC_AUTO_POWER, IDC_READ_POWER, IDC_DOWNLOAD_FW})
    EXPECT_TRUE(W(id)->isEnabled()) << id;

  // CLOSE is disabled by its drawing while a sweep runs.
  window->m_sweeping = 1;
  window->repaint();
  EXPECT_FALSE(W(IDC_CLOSE)->isEnabled());
  window->m_sweeping = 0;
  window->repaint();
  EXPECT_TRUE(W(IDC_CLOSE)->isEnabled());
}

// The enabling table, one row per state that matters.
TEST_F(WindowTest, EnablingFollowsLaserModeAndSweep) {
  OpenWindow();
  struct Case {
    int laserOn, mode, sweeping;
    bool radios, manual, sweepEdits, sweepButtons, speed, stepped;
  };
  const Case cases[] = {
      {0, 0, 0, false, false, false, false, false, false},
      {0, 1, 1, false, false, false, false, false, false},
      {1, 0, 0, true, true, false, false, false, false},
      {1, 0, 1, true, true, false, false, false, false},  // mode 0: sweeping plays no part
      {1, 1, 0, true, false, true, true, true, false},
      {1, 2, 0, true, false, true, true, false, true},
      {1, 1, 1, false, false, false, true, false, false},
      {1, 2, 1, false, false, false, true, false, false},
      {1, -1, 0, true, true, false, false, false, false},  // no radio checked: mode 0 column
      {1, 3, 1, false, true, false, false, false, false},  // ... but radios locked in a sweep
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "laser " << c.laserOn << " mode " << c.mode << " sweeping " << c.sweeping);
    window->m_laserOn = c.laserOn;
    window->m_mode = c.mode;
    window->m_sweeping = c.sweeping;
    window->EnableControlsByState();
    for (int id : {IDC_MODE_MANUAL, IDC_MODE_CONTINUOUS, IDC_MODE_STEPPED})
      EXPECT_EQ(W(id)->isEnabled(), c.radios) << id;
    for (int id : {IDC_READ_WL, IDC_SET_WL, IDC_WL_DOWN, IDC_WL_UP, IDC_TARGET_WL, IDC_READ_INFO,
                   IDC_WL_STEP_PM})
      EXPECT_EQ(W(id)->isEnabled(), c.manual) << id;
    for (int id : {IDC_SWEEP_START, IDC_SWEEP_STOP, IDC_SWEEP_CYCLES})
      EXPECT_EQ(W(id)->isEnabled(), c.sweepEdits) << id;
    for (int id : {IDC_START_SWEEP, IDC_STOP_SWEEP})
      EXPECT_EQ(W(id)->isEnabled(), c.sweepButtons) << id;
    EXPECT_EQ(W(IDC_SPEED_LIST)->isEnabled(), c.speed);
    EXPECT_EQ(W(IDC_DWELL)->isEnabled(), c.stepped);
    EXPECT_EQ(W(IDC_SWEEP_STEP)->isEnabled(), c.stepped);
  }
}

// Read DEZE Information belongs to the manual column of the table, but after a full repaint
// the drawing rule has the last word: enabled exactly when the port is configured.
TEST_F(WindowTest, ReadInformationFollowsTheDrawingRuleAfterRepaint) {
  OpenWindow();
  window->m_portConfigured = 1;
  window->m_laserOn = 0;
  window->RefreshControlsAndRepaint();
  EXPECT_TRUE(W(IDC_READ_INFO)->isEnabled());
}

// Choosing a mode with the radios reads it and re-enables at once.
TEST_F(WindowTest, ModeRadiosChangeTheEnabling) {
  OpenWindow();
  window->m_laserOn = 1;
  window->RefreshControlsAndRepaint();
  Click(IDC_MODE_CONTINUOUS);
  EXPECT_EQ(window->m_mode, 1);
  EXPECT_TRUE(W(IDC_SPEED_LIST)->isEnabled());
  EXPECT_FALSE(W(IDC_DWELL)->isEnabled());
  Click(IDC_MODE_STEPPED);
  EXPECT_EQ(window->m_mode, 2);
  EXPECT_FALSE(W(IDC_SPEED_LIST)->isEnabled());
  EXPECT_TRUE(W(IDC_DWELL)->isEnabled());
  EXPECT_TRUE(W(IDC_SWEEP_STEP)->isEnabled());
}

// Integers: leading integer of the first 63 characters; reals: leading real of the first
// 399, narrowed for the 32-bit fields; refusals show their box and stop the exchange.
TEST_F(WindowTest, ReadControlsParsesAndValidates) {
  OpenWindow();
  struct Case {
    int id;
    const char* text;
    bool ok;
    const char* box;
  };
  const Case cases[] = {
      {IDC_WL_STEP_PM, "12abc", true, ""},
      {IDC_WL_STEP_PM, "  -7", true, ""},
      {IDC_WL_STEP_PM, "+15 pm", true, ""},
      {IDC_WL_STEP_PM, "abc", false, "Enter an integer."},
      {IDC_WL_STEP_PM, "", false, "Enter an integer."},
      {IDC_WL_STEP_PM, "- 5", false, "Enter an integer."},
      {IDC_TARGET_WL, "1550.5nm", true, ""},
      {IDC_TARGET_WL, " 1e3", true, ""},
      {IDC_TARGET_WL, "nm", false, "Enter a number."},
      {IDC_SWEEP_START, "1260.001", true, ""},
      {IDC_SWEEP_START, ".", false, "Enter a number."},
      {IDC_DWELL, "x1", false, "Enter an integer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " '" << c.text << "'");
    window->WriteControls();
    boxes.clear();
    W(c.id)->setEnabled(true);  // a disabled edit cannot take the focus
    Edit(c.id)->setText(QString::fromLatin1(c.text));
    EXPECT_EQ(window->ReadControls(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].box.request.text, c.box);
      EXPECT_EQ(boxes[0].box.caption, kAppTitle);
      EXPECT_EQ(boxes[0].box.request.icon, BoxIcon::Exclamation);
      EXPECT_TRUE(Edit(c.id)->hasFocus());
      EXPECT_EQ(Edit(c.id)->selectedText(), Edit(c.id)->text());
    }
  }
  // The values that were read.
  window->WriteControls();
  Edit(IDC_WL_STEP_PM)->setText("12abc");
  Edit(IDC_TARGET_WL)->setText("1550.5nm");
  Edit(IDC_SWEEP_START)->setText("1260.001");
  ASSERT_TRUE(window->ReadControls());
  EXPECT_EQ(window->m_wlStepPm, 12);
  EXPECT_EQ(window->m_targetWlNm, 1550.5);
  EXPECT_EQ(window->m_sweepStartNm, 1260.001f);

  // Only the first 63 characters of an integer edit count.
  Edit(IDC_WL_STEP_PM)->setText(QString(63, ' ') + "5");
  EXPECT_FALSE(window->ReadControls());

  // A refusal stops the exchange: bindings before it are taken, later ones are not.
  window->m_sweepCycles = 1;
  window->WriteControls();
  Edit(IDC_TARGET_WL)->setText("1555");    // order 2
  Edit(IDC_SWEEP_START)->setText("oops");  // order 6
  Edit(IDC_SWEEP_CYCLES)->setText("9");    // order 8
  EXPECT_FALSE(window->ReadControls());
  EXPECT_EQ(window->m_targetWlNm, 1555.0);
  EXPECT_EQ(window->m_sweepCycles, 1);
}

// Reals are written in the shortest general form: 6 digits for 32-bit, 15 for 64-bit.
TEST_F(WindowTest, WriteControlsFormatsNumbers) {
  OpenWindow();
  window->m_sweepStartNm = 1260.1234f;
  window->m_targetWlNm = 1550.123046875;
  window->m_sweepStepNm = 0.0005f;
  window->m_sweepCycles = -3;
  window->m_autoPower = 7;  // outside 0..2 becomes 0
  window->m_mode = 3;       // no radio checked
  window->WriteControls();
  EXPECT_EQ(EditText(IDC_SWEEP_START), "1260.12");
  EXPECT_EQ(EditText(IDC_TARGET_WL), "1550.123046875");
  EXPECT_EQ(EditText(IDC_SWEEP_STEP), "0.0005");
  EXPECT_EQ(EditText(IDC_SWEEP_CYCLES), "-3");
  EXPECT_EQ(window->m_autoPower, 0);
  for (int id : {IDC_MODE_MANUAL, IDC_MODE_CONTINUOUS, IDC_MODE_STEPPED})
    EXPECT_FALSE(qobject_cast<QRadioButton*>(W(id))->isChecked());
  ASSERT_TRUE(window->ReadControls());
  EXPECT_EQ(window->m_mode, -1);
}

// The About box: reached from the window's context menu and from F1.
TEST_F(WindowTest, AboutBoxFromMenuAndF1) {
  OpenWindow();
  QMenu* menu = window->SystemMenu();
  ASSERT_NE(menu, nullptr);
  QAction* about = menu->findChild<QAction*>("aboutAction");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(about->text(), "&About Vizuzu DEZE-77");
  EXPECT_TRUE(menu->actions().at(menu->actions().indexOf(about) - 1)->isSeparator());

  QStringList seen;
  auto check = [&](QDialog* d) {
    seen << d->windowTitle();
    for (auto* l : d->findChildren<QLabel*>())
      if (!l->text().isEmpty()) seen << l->text();
    auto* ok = d->findChild<QPushButton*>("1");
    EXPECT_NE(ok, nullptr);
    EXPECT_TRUE(ok && ok->isDefault());
    if (ok) ok->click();
  };
  OnNextModal(check);
  about->trigger();
  EXPECT_TRUE(seen.contains("About DEZE_Demo"));
  EXPECT_TRUE(seen.contains("DEZE_Demo, Version 1.0"));

  seen.clear();
  ASSERT_TRUE(ActivateAndWait(window.get()));
  OnNextModal(check);
  QTest::keyClick(window.get(), Qt::Key_F1);
  EXPECT_TRUE(seen.contains("About DEZE_Demo"));
}

// A right click on the window's background opens the menu with the About item.
TEST_F(WindowTest, ContextMenuOnTheBackground) {
  OpenWindow();
  QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 200),
                      window->mapToGlobal(QPoint(5, 200)));
  QApplication::sendEvent(window.get(), &e);
  EXPECT_TRUE(WaitUntil([&] { return window->SystemMenu()->isVisible(); }));
  window->SystemMenu()->close();
}

}  // namespace
}  // namespace deze::test
