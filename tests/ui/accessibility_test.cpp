// What a screen reader or an automation tool gets through Qt's accessibility interface: the
// words on the screen as they change, and actions that reach the same handlers as the mouse.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>

#include "gui_support.h"
#include "res/dialog_template.h"
#include "window_logic/banner_text.h"

namespace deze::test {
namespace {

using namespace deze::res;

QAccessibleInterface* Acc(QWidget* w) { return QAccessible::queryAccessibleInterface(w); }
QString Name(QWidget* w) { return Acc(w)->text(QAccessible::Name); }

class AccessibilityTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    StartSimulator();
    OpenWindow();
  }

  // Every control that shows a text is named by the text it shows now.
  void ExpectNamesAreTheTexts() {
    for (const ControlTemplate& c : MainDialogTemplate().controls) {
      if (c.id == IDC_STATIC) continue;
      QWidget* w = W(c.id);
      QString shown;
      if (auto* b = qobject_cast<QAbstractButton*>(w)) shown = b->text();
      if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
      if (!shown.isEmpty()) {
        EXPECT_EQ(Name(w), shown) << c.id;
      }
    }
  }

  void DoAction(int id, const QString& action) {
    QAccessibleActionInterface* a = Acc(W(id))->actionInterface();
    ASSERT_NE(a, nullptr) << id;
    ASSERT_TRUE(a->actionNames().contains(action))
        << id << " " << a->actionNames().join(',').toStdString();
    a->doAction(action);
  }
};

// Captions that change at run time reach the accessibility tree: "DEZE ON", "Sweep ON",
// the sweep status line; the information list's rows are its children.
TEST_F(AccessibilityTest, NamesFollowTheCaptionsAndTheList) {
  ExpectNamesAreTheTexts();
  EXPECT_EQ(Name(W(IDC_LASER_ON)), "Set DEZE ON");
  ConfigureAndLaserOn();
  EXPECT_EQ(Name(W(IDC_LASER_ON)), "DEZE ON");

  Click(IDC_READ_INFO);
  ASSERT_TRUE(WaitUntil([&] { return window->m_infoList->count() == 8; }));
  QAccessibleInterface* list = Acc(window->m_infoList);
  EXPECT_EQ(list->text(QAccessible::Name), "Information");
  std::vector<std::string> rows;
  for (int i = 0; i < list->childCount(); ++i)
    rows.push_back(list->child(i)->text(QAccessible::Name).toStdString());
  EXPECT_EQ(rows, ListLines());

  Click(IDC_MODE_CONTINUOUS);
  Edit(IDC_SWEEP_CYCLES)->setText("1000");
  Click(IDC_START_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 1; }));
  EXPECT_EQ(Name(W(IDC_START_SWEEP)), "Sweep ON");
  EXPECT_EQ(Name(W(IDC_SWEEP_STATUS)), "DEZE is Sweepping ......");
  ExpectNamesAreTheTexts();
  Click(IDC_STOP_SWEEP);
  ASSERT_TRUE(WaitUntil([&] { return window->m_sweeping == 0; }));
}

// The banners' painted lines are their frames' description, as drawn.
TEST_F(AccessibilityTest, BannersReadAsDrawn) {
  ConfigureAndLaserOn();
  Click(IDC_READ_POWER);
  ASSERT_TRUE(WaitUntil([&] { return window->m_powerDbm > -60.0f; }));
  window->repaint();
  EXPECT_EQ(Acc(W(IDC_READING_BANNER))->text(QAccessible::Description).toStdString(),
            ui::ReadingBannerWavelength(window->m_currentWlNm) + "\n" +
                ui::ReadingBannerPower(window->m_powerDbm));
  EXPECT_EQ(Acc(W(IDC_RANGE_BANNER))->text(QAccessible::Description).toStdString(),
            "DEZE WL From: 1260.000 (nm) to: 1360.000 (nm)");
}

// An edit or a drop-down list is named after the label on its left in the same row.
TEST_F(AccessibilityTest, EditsAreNamedByTheirLabels) {
  for (const DialogTemplate* t : {&MainDialogTemplate(), &ComPortTemplate()}) {
    int named = 0;
    for (const ControlTemplate& c : t->controls) {
      if (c.kind != ControlKind::Edit && c.kind != ControlKind::DropDownCombo) continue;
      // A drop-down list's box includes its dropped-down extent: the field is one row.
      const int height = c.kind == ControlKind::DropDownCombo ? 12 : c.box.h;
      const ControlTemplate* label = nullptr;
      for (const ControlTemplate& l : t->controls) {
        const bool sameRow = l.box.y < c.box.y + height && c.box.y < l.box.y + l.box.h;
        if (l.kind == ControlKind::Label && sameRow && l.box.x < c.box.x &&
            (!label || l.box.x > label->box.x))
          label = &l;
      }
      if (!label) continue;
      SCOPED_TRACE(c.id);
      QWidget* w = t == &MainDialogTemplate()
                       ? W(c.id)
                       : app->m_comPortDlg->findChild<QWidget*>(QString::number(c.id));
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(Name(w).toStdString(), label->text);
      ++named;
    }
    EXPECT_GE(named, 6);
  }
}

// The accessibility actions reach the handlers the mouse reaches: a mode radio toggled
// through its action changes the mode and the enabling, the check box follows its state,
// and a button's press action runs its command.
TEST_F(AccessibilityTest, ActionsRunTheHandlers) {
  ConfigureAndLaserOn();
  ASSERT_TRUE(W(IDC_SET_WL)->isEnabled());
  DoAction(IDC_MODE_CONTINUOUS, QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(qobject_cast<QRadioButton*>(W(IDC_MODE_CONTINUOUS))->isChecked());
  EXPECT_EQ(window->m_mode, 1);
  EXPECT_FALSE(W(IDC_SET_WL)->isEnabled());
  EXPECT_TRUE(W(IDC_START_SWEEP)->isEnabled());
  EXPECT_TRUE(W(IDC_SPEED_LIST)->isEnabled());

  DoAction(IDC_MODE_STEPPED, QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(window->m_mode, 2);
  EXPECT_FALSE(W(IDC_SPEED_LIST)->isEnabled());
  EXPECT_TRUE(W(IDC_DWELL)->isEnabled());

  DoAction(IDC_AUTO_POWER, QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(window->m_autoPower, 1);
  DoAction(IDC_AUTO_POWER, QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(window->m_autoPower, 0);

  const std::size_t before = RequestCodes().size();
  DoAction(IDC_READ_STATE, QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(WaitUntil([&] { return RequestCodes().size() > before; }));
  EXPECT_EQ(RequestCodes().back(), "STAT");
}

}  // namespace
}  // namespace deze::test
