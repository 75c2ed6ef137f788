// The window without a mouse: Tab in template order, the context menu from the keyboard and
// its mnemonics, and the message boxes' mnemonics.
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "gui_support.h"
#include "res/dialog_template.h"
#include "ui/about_dialog.h"

namespace deze::test {
namespace {

using namespace deze::res;

// The control that has the focus, by its id (a drop-down list's field counts as the list).
QString FocusId() {
  for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget())
    if (!w->objectName().isEmpty() && w->objectName()[0].isDigit()) return w->objectName();
  return {};
}

// The ids of t's tab stops, in template order.
QStringList TabStops(const DialogTemplate& t) {
  QStringList ids;
  for (const ControlTemplate& c : t.controls)
    if (c.id != IDC_STATIC && (c.style & kTabStop)) ids << QString::number(c.id);
  return ids;
}

// Tab (or Shift+Tab) from the first id, once per id: the ids the focus visits.
QStringList Visit(QWidget* first, int count, bool back) {
  first->setFocus();
  // A dialog that has just opened takes the focus once the platform has activated it.
  EXPECT_TRUE(WaitUntil([&] {
    first->setFocus();
    return QApplication::focusWidget() == first;
  }));
  QStringList seen;
  for (int i = 0; i < count; ++i) {
    seen << FocusId();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab,
                    back ? Qt::ShiftModifier : Qt::NoModifier);
  }
  return seen;
}

// Tab and Shift+Tab go through the tab stops in template order, both in the main window
// (every control enabled; the mode group is entered at its checked radio) and in the Set
// COM Port dialog.
TEST_F(WindowTest, TabFollowsTheTemplateOrder) {
  OpenWindow();
  for (const ControlTemplate& c : MainDialogTemplate().controls)
    if (c.id != IDC_STATIC) W(c.id)->setEnabled(true);
  const QStringList stops = TabStops(MainDialogTemplate());
  ASSERT_EQ(stops.first(), "1");
  EXPECT_EQ(Visit(W(IDC_CLOSE), int(stops.size()) + 1, false), stops + QStringList{"1"});
  QStringList reversed(stops.rbegin(), stops.rend());
  reversed.prepend("1");
  EXPECT_EQ(Visit(W(IDC_CLOSE), int(stops.size()) + 1, true), reversed);

  // In Continuous mode the group is entered at "Continuous Sweep".
  Click(IDC_MODE_CONTINUOUS);
  for (const ControlTemplate& c : MainDialogTemplate().controls)
    if (c.id != IDC_STATIC) W(c.id)->setEnabled(true);
  QStringList continuous = stops;
  continuous.replace(continuous.indexOf(QString::number(IDC_MODE_MANUAL)),
                     QString::number(IDC_MODE_CONTINUOUS));
  EXPECT_EQ(Visit(W(IDC_CLOSE), int(stops.size()), false), continuous);

  // The dialog: OK, Cancel, Port, Baud Rate (the other lists are disabled).
  OnNextModal([&](QDialog* d) {
    EXPECT_TRUE(ActivateAndWait(d));
    EXPECT_EQ(
        Visit(d->findChild<QWidget*>("1"), 5, false),
        (QStringList{"1", "2", QString::number(IDC_CP_PORT), QString::number(IDC_CP_BAUD), "1"}));
    d->reject();
  });
  Click(IDC_SET_COM_PORT);
}

// Shift+F10 and the Menu key open the window's menu at the control that has the focus; its
// mnemonic A opens the About box. F1 opens it directly.
TEST_F(WindowTest, ContextMenuFromTheKeyboard) {
  OpenWindow();
  QMenu* menu = window->SystemMenu();
  Button(IDC_SET_COM_PORT)->setFocus();
  QTest::keyClick(Button(IDC_SET_COM_PORT), Qt::Key_F10, Qt::ShiftModifier);
  ASSERT_TRUE(WaitUntil([&] { return menu->isVisible(); }));
  const QRect focus(Button(IDC_SET_COM_PORT)->mapToGlobal(QPoint(0, 0)),
                    Button(IDC_SET_COM_PORT)->size());
  EXPECT_TRUE(focus.contains(menu->geometry().topLeft()))
      << "menu at " << menu->geometry().x() << "," << menu->geometry().y();
  // The Menu key: the platform sends the window a context menu event from the keyboard.
  menu->hide();
  Edit(IDC_TARGET_WL)->setEnabled(true);
  Edit(IDC_TARGET_WL)->setFocus();
  QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(1, 1), QPoint(1, 1));
  QApplication::sendEvent(window.get(), &key);
  ASSERT_TRUE(menu->isVisible());
  const QRect edit(Edit(IDC_TARGET_WL)->mapToGlobal(QPoint(0, 0)), Edit(IDC_TARGET_WL)->size());
  EXPECT_TRUE(edit.contains(menu->geometry().topLeft()));

  int aboutBoxes = 0;
  OnNextModal([&](QDialog* d) {
    aboutBoxes += qobject_cast<ui::CAboutDlg*>(d) != nullptr;
    d->accept();
  });
  QTest::keyClick(menu, Qt::Key_A);
  ASSERT_TRUE(WaitUntil([&] { return aboutBoxes == 1; }));
  EXPECT_FALSE(menu->isVisible());

  window->activateWindow();  // the offscreen platform does not give it back by itself
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  OnNextModal([&](QDialog* d) {
    aboutBoxes += qobject_cast<ui::CAboutDlg*>(d) != nullptr;
    d->accept();
  });
  QTest::keyClick(Button(IDC_SET_COM_PORT), Qt::Key_F1);
  EXPECT_EQ(aboutBoxes, 2);
}

// A question box answers to its buttons' mnemonics: N for No, Alt+Y for Yes.
TEST_F(WindowTest, QuestionBoxMnemonics) {
  OpenWindow();
  app->Prompter().SetAnswerer(nullptr);
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    BoxResult answer;
  };
  for (const Case& c : {Case{Qt::Key_N, Qt::NoModifier, BoxResult::No},
                        Case{Qt::Key_Y, Qt::AltModifier, BoxResult::Yes}}) {
    OnNextModal([&](QDialog* d) {
      RejectIfStillOpen(d);
      // The mnemonics are shortcuts of the box's window: it must be the active one.
      ASSERT_TRUE(ActivateAndWait(d));
      QTest::keyClick(d, c.key, c.modifiers);
    });
    EXPECT_EQ(app->Prompter().ShowBox({"question", "", BoxIcon::Question, BoxButtons::YesNo}),
              c.answer);
  }
}

}  // namespace
}  // namespace deze::test
